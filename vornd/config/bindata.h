// Files compiled into the program, stored gzip-compressed: the sample
// configuration file "sample-vornd.conf".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace vornd::config {

// The file information of an asset; nothing in the node reads it.
struct bindataFileInfo {
    std::string name;
    int64_t size = 0;
    uint32_t mode = 0;
    int64_t modTime = 0;  // Unix seconds
};

struct asset {
    base::Bytes bytes;
    bindataFileInfo info;
};

// The expanded bytes of the named asset ("\" in the name counts as "/").
// "Asset %s not found" for an unknown name.
base::Result<base::Bytes> Asset(std::string_view name);

// The expanded sample configuration.
base::Result<asset> sampleVorndConf();

// Expands a whole gzip stream; "Read %q: %v" on failure. The result is bounded
// by maxBytes.
base::Result<base::Bytes> bindataRead(base::ByteSpan data, std::string_view name,
                                      size_t maxBytes = 1 << 20);

// Writes a new configuration file from the sample with a fresh random RPC user
// name and password, through a private temporary file renamed into place.
base::Error createDefaultConfigFile(const std::string& destinationPath);

namespace internal {
// The compressed sample, generated at build time.
base::ByteSpan sampleConfGz();
}  // namespace internal

}  // namespace vornd::config
