// The secp256k1 operations the signature opcodes need, behind one small table
// so the engine does not depend on how they are implemented.
#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "chaincfg/chainhash/chainhash.h"
#include "txscript/sigcache.h"

namespace txscript {

struct sigBackend {
    base::Result<PublicKey> (*parsePubKey)(base::ByteSpan b);
    // strict: DER integers only; otherwise the lenient BER form.
    base::Result<Signature> (*parseECDSA)(base::ByteSpan b, bool strict);
    bool (*verify)(const Signature& sig, const chainhash::Hash& digest, const PublicKey& key);
};

// Installs the implementation; b must live for the rest of the process. Until
// one is installed every key fails to parse.
void setSigBackend(const sigBackend* b);

}  // namespace txscript
