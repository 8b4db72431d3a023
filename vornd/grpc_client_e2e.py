#!/usr/bin/env python3
"""A real gRPC client over TLS against a running vornd --regtest with every index.

Started by grpc_client_e2e_test.cpp, which starts the node with a mining address that
pays to the script hash of OP_TRUE. Mines through JSON-RPC, creates a token, and calls
every unary method of pb.vornrpc and the block stream. Exits non-zero at the first
check that fails, naming it. The stream script beside it imports the shared parts."""

import argparse
import base64
import hashlib
import http.client
import json
import os
import queue
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

import grpc

GENESIS = bytes.fromhex("0f9188f13cb7b2c71f2a335e3a4fc328bf5beb436012afca590b1a11466e2206")[::-1]


class Failed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)


def sha256d(b):
    return hashlib.sha256(hashlib.sha256(b).digest()).digest()


def varint(n):
    if n < 0xFD:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + struct.pack("<H", n)
    return b"\xfe" + struct.pack("<I", n)


def push(data):
    if not data:
        return b"\x4c\x00"  # the token messages' form of an empty field
    if len(data) < 0x4C:
        return bytes([len(data)]) + data
    return b"\x4c" + bytes([len(data)]) + data


def tx_bytes(inputs, outputs):
    """inputs: (hash, index, sig script); outputs: (value, pk script)."""
    out = struct.pack("<i", 2) + varint(len(inputs))
    for h, i, sig in inputs:
        out += h + struct.pack("<I", i) + varint(len(sig)) + sig + b"\xff\xff\xff\xff"
    out += varint(len(outputs))
    for v, pk in outputs:
        out += struct.pack("<q", v) + varint(len(pk)) + pk
    return out + struct.pack("<I", 0)


# Spends an output paying to the script hash of OP_TRUE: the script itself as the one push.
OP_TRUE_SIG = b"\x01\x51"


def p2sh(redeem):
    return b"\xa9\x14" + hashlib.new("ripemd160", hashlib.sha256(redeem).digest()).digest() + b"\x87"


def slp_genesis(ticker, name, decimals, baton_vout, qty):
    return (b"\x6a" + push(b"SLP\x00") + push(b"\x01") + push(b"GENESIS") + push(ticker) +
            push(name) + push(b"") + push(b"") + push(bytes([decimals])) +
            push(bytes([baton_vout])) + push(struct.pack(">Q", qty)))


def slp_send(token_id, amounts):
    s = b"\x6a" + push(b"SLP\x00") + push(b"\x01") + push(b"SEND") + push(token_id)
    for a in amounts:
        s += push(struct.pack(">Q", a))
    return s


END = object()  # a stream's regular end, in the queue of follow()


def follow(call):
    """What a stream call sends, in a queue as it comes: the messages, then END or the
    RpcError that ended it."""
    got = queue.Queue()

    def reader():
        try:
            for m in call:
                got.put(m)
            got.put(END)
        except grpc.RpcError as e:
            got.put(e)
    threading.Thread(target=reader, daemon=True).start()
    return got


class Node:
    def __init__(self, args, pb, port, cert_path):
        self.args = args
        self.pb = pb
        self.port = port
        with open(cert_path, "rb") as f:
            cert = f.read()
        creds = grpc.ssl_channel_credentials(root_certificates=cert)
        self.channel = grpc.secure_channel(f"127.0.0.1:{port}", creds)
        self.token = [("authenticationtoken", args.token)]
        self.ssl = ssl.create_default_context(cafile=cert_path)

    def method(self, name):
        resp = getattr(self.pb, name + "Response")
        return self.channel.unary_unary(f"/pb.vornrpc/{name}",
                                        request_serializer=lambda m: m.SerializeToString(),
                                        response_deserializer=resp.FromString)

    def call(self, name, metadata=None, **fields):
        req = getattr(self.pb, name + "Request")(**fields)
        md = self.token if metadata is None else metadata
        return self.method(name)(req, metadata=md, timeout=20)

    def subscribe(self, name, request, resp):
        """A server stream: the call and the queue of follow()."""
        call = self.channel.unary_stream(f"/pb.vornrpc/{name}",
                                         request_serializer=lambda m: m.SerializeToString(),
                                         response_deserializer=resp.FromString)(
                                             request, metadata=self.token)
        return call, follow(call)

    def bidi(self, name, resp):
        """A bidirectional stream: the queue the client's requests are taken from (None
        closes the client's side), the call and the queue of follow()."""
        requests = queue.Queue()

        def sending():
            while (r := requests.get()) is not None:
                yield r
        call = self.channel.stream_stream(f"/pb.vornrpc/{name}",
                                          request_serializer=lambda m: m.SerializeToString(),
                                          response_deserializer=resp.FromString)(
                                              sending(), metadata=self.token)
        return requests, call, follow(call)

    def fails(self, name, code, details, metadata=None, prefix=False, **fields):
        """The call ends with the status code and the details (or details that begin
        with the text)."""
        try:
            self.call(name, metadata=metadata, **fields)
        except grpc.RpcError as e:
            got = e.details()
            same = got.startswith(details) if prefix else got == details
            check(e.code() == code and same,
                  f"{name}: got {e.code()} {got!r}, want {code} {details!r}")
            return got
        raise Failed(f"{name}: succeeded, want {code} {details!r}")

    def web(self, name, key, **fields):
        """A grpc-web call over HTTP/1.1 with the token under the header key as written:
        the status code, its message and the response, if any."""
        msg = getattr(self.pb, name + "Request")(**fields).SerializeToString()
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.ssl, timeout=20)
        try:
            conn.request("POST", f"/pb.vornrpc/{name}",
                         body=b"\x00" + struct.pack(">I", len(msg)) + msg,
                         headers={"Content-Type": "application/grpc-web+proto",
                                  key: self.args.token})
            r = conn.getresponse()
            body = r.read()
            check(r.status == 200, f"grpc-web {name}: HTTP {r.status}")
        finally:
            conn.close()
        resp, trailers = None, {}
        while body:
            flag, n = body[0], struct.unpack(">I", body[1:5])[0]
            frame, body = body[5:5 + n], body[5 + n:]
            if flag & 0x80:
                for line in frame.decode().split("\r\n"):
                    if line:
                        k, _, v = line.partition(":")
                        trailers[k] = urllib.parse.unquote(v)
            else:
                resp = getattr(self.pb, name + "Response").FromString(frame)
        return int(trailers.get("grpc-status", -1)), trailers.get("grpc-message"), resp

    def rpc(self, method, params):
        body = json.dumps({"jsonrpc": "1.0", "id": 1, "method": method, "params": params})
        auth = base64.b64encode(f"{self.args.user}:{self.args.password}".encode()).decode()
        req = urllib.request.Request(f"https://127.0.0.1:{self.args.rpc}/", data=body.encode(),
                                     headers={"Authorization": "Basic " + auth,
                                              "Content-Type": "application/json"})
        with urllib.request.urlopen(req, context=self.ssl, timeout=120) as r:
            reply = json.load(r)
        check(reply["error"] is None, f"{method}: {reply['error']}")
        return reply["result"]

    def generate(self, n):
        hashes = self.rpc("generate", [n])
        check(len(hashes) == n, f"generate {n}: {len(hashes)} hashes")
        return [bytes.fromhex(h)[::-1] for h in hashes]


def wait_serving(node):
    """The service answers 9 until the node has started it."""
    end = time.monotonic() + 30
    while True:
        try:
            return node.call("GetBlockchainInfo")
        except grpc.RpcError as e:
            if e.code() == grpc.StatusCode.FAILED_PRECONDITION:
                check(e.details() == "service pb.vornrpc is not ready",
                      f"before the start: {e.details()!r}")
            elif e.code() != grpc.StatusCode.UNAVAILABLE or time.monotonic() > end:
                raise
            if time.monotonic() > end:
                raise
            time.sleep(0.05)


def token_and_reflection(node):
    bad = "invalid authentication token"
    t = node.args.token
    for md in ([], [("authenticationtoken", "")], [("authenticationtoken", t[:-1])],
               [("authenticationtoken", "x"), ("authenticationtoken", t)]):
        node.fails("GetBlockchainInfo", grpc.StatusCode.UNAUTHENTICATED, bad, metadata=md)
    # HTTP/2 carries keys in lower case only; grpc-web's HTTP/1.1 headers in any.
    for key in ("AuthenticationToken", "AUTHENTICATIONTOKEN", "authenticationtoken"):
        code, message, resp = node.web("GetBlockchainInfo", key)
        check(code == 0 and resp is not None and resp.best_height == 0,
              f"grpc-web with {key}: {code} {message!r}")
    code, message, resp = node.web("GetBlockchainInfo", "X-Authentication")
    check(code == grpc.StatusCode.UNAUTHENTICATED.value[0] and message == bad and resp is None,
          f"grpc-web without the token: {code} {message!r}")

    def reflect(version):
        rpc = node.channel.stream_stream(
            f"/grpc.reflection.{version}.ServerReflection/ServerReflectionInfo",
            request_serializer=lambda b: b, response_deserializer=lambda b: b)
        # One request with list_services (field 7) set to "".
        return list(rpc(iter([b"\x3a\x00"]), metadata=node.token, timeout=20))

    replies = reflect("v1alpha")
    check(len(replies) == 1 and b"pb.vornrpc" in replies[0], f"v1alpha reflection: {replies}")
    try:
        reflect("v1")
        raise Failed("v1 reflection answered")
    except grpc.RpcError as e:
        check(e.code() == grpc.StatusCode.UNIMPLEMENTED and
              e.details() == "service grpc.reflection.v1.ServerReflection not found",
              f"v1 reflection: {e.code()} {e.details()!r}")


def run(node):
    pb = node.pb
    info = wait_serving(node)
    check(info.bitcoin_net == pb.GetBlockchainInfoResponse.REGTEST, f"net {info.bitcoin_net}")
    check(info.best_height == 0 and info.best_block_hash == GENESIS, "fresh chain")
    check(info.tx_index and info.addr_index and info.slp_index and info.slp_graphsearch,
          f"indexes {info}")
    token_and_reflection(node)

    # 101 blocks: the first coinbase can be spent in the next.
    hashes = node.generate(101)
    check(node.call("GetBlockchainInfo").best_height == 101, "height after generate")
    genesis = node.call("GetBlockInfo").info
    check(genesis.hash == GENESIS and genesis.height == 0 and genesis.confirmations == 102,
          f"empty GetBlockInfo: {genesis}")
    node.fails("GetBlockInfo", grpc.StatusCode.INVALID_ARGUMENT,
               "invalid hash: invalid hash length of 31, want 32", hash=b"\x01" * 31)
    one = node.call("GetBlockInfo", height=1).info
    check(one.hash == hashes[0] and one.previous_block == GENESIS and
          one.next_block_hash == hashes[1] and one.confirmations == 101, f"block 1: {one}")
    raw = node.call("GetRawBlock", hash=hashes[0]).block
    check(sha256d(raw[:80]) == hashes[0], "raw block 1 hashes to its hash")
    blk = node.call("GetBlock", height=1, full_transactions=True).block
    check(blk.info.hash == hashes[0] and len(blk.transaction_data) == 1, f"block 1: {blk.info}")
    coinbase = blk.transaction_data[0].transaction
    pk = coinbase.outputs[0].pubkey_script
    check(pk == p2sh(b"\x51"), f"coinbase pays {pk.hex()}")
    value = coinbase.outputs[0].value
    check(len(node.call("GetBlockFilter", height=1).filter) > 0, "block 1 filter")
    headers = node.call("GetHeaders", block_locator_hashes=[GENESIS]).headers
    check([h.hash for h in headers] == hashes, f"{len(headers)} headers after the genesis")

    # A token genesis of 100 with its baton at output 2, spending the first coinbase.
    opret = slp_genesis(b"TST", b"Test token", 2, 2, 100)
    fee = 5000
    genesis_tx = tx_bytes([(coinbase.hash, 0, OP_TRUE_SIG)],
                          [(0, opret), (10000, pk), (10000, pk), (value - 20000 - fee, pk)])
    txid = sha256d(genesis_tx)
    token_id = txid[::-1]
    check(node.call("SubmitTransaction", transaction=genesis_tx).hash == txid, "submitted hash")
    node.fails("SubmitTransaction", grpc.StatusCode.INVALID_ARGUMENT, "tx rejected: ",
               prefix=True, transaction=genesis_tx)
    pool = node.call("GetMempoolInfo")
    check(pool.size == 1 and pool.bytes == len(genesis_tx), f"pool {pool}")
    entries = node.call("GetMempool").transaction_data
    check([e.transaction_hash for e in entries] == [txid], "pool hashes")
    entries = node.call("GetMempool", full_transactions=True).transaction_data
    check(len(entries) == 1 and entries[0].transaction.hash == txid, "pool transactions")
    check(node.call("GetRawTransaction", hash=txid).transaction == genesis_tx, "raw transaction")
    t = node.call("GetTransaction", hash=txid).transaction
    check(t.hash == txid and len(t.outputs) == 4 and t.inputs[0].value == value,
          f"pool transaction {t}")

    addr = node.args.address
    node.fails("GetAddressTransactions", grpc.StatusCode.INVALID_ARGUMENT,
               "nbfetch exceeds max of 10000", address=addr, nb_fetch=10001)
    # 101 coinbases: a page is 100 unless asked for more.
    at = node.call("GetAddressTransactions", address=addr)
    check(len(at.confirmed_transactions) == 100, f"{len(at.confirmed_transactions)} in a page")
    at = node.call("GetAddressTransactions", address=addr, nb_fetch=200)
    check(len(at.confirmed_transactions) == 101, f"{len(at.confirmed_transactions)} confirmed")
    check(len(at.unconfirmed_transactions) == 1, "one unconfirmed")
    u = at.unconfirmed_transactions[0]
    check(u.transaction.hash == txid and u.fee == fee and
          u.fee_per_kb == fee * 1000 // len(genesis_tx), f"unconfirmed {u.fee} {u.fee_per_kb}")
    raw_at = node.call("GetRawAddressTransactions", address=addr, nb_fetch=200)
    check(len(raw_at.confirmed_transactions) == 101 and
          list(raw_at.unconfirmed_transactions) == [genesis_tx], "raw address transactions")
    outs = node.call("GetAddressUnspentOutputs", address=addr, include_mempool=True).outputs
    points = {(o.outpoint.hash, o.outpoint.index) for o in outs}
    check(len(outs) == len(points) == 103, f"{len(outs)} unspent outputs")
    check((coinbase.hash, 0) not in points and {(txid, 1), (txid, 2), (txid, 3)} <= points,
          "the spend replaces the coinbase")
    cb2 = node.call("GetBlock", height=2).block.transaction_data[0].transaction_hash
    u2 = node.call("GetUnspentOutput", hash=cb2, index=0)
    check(u2.value == value and u2.is_coinbase and u2.block_height == 2, f"unspent {u2}")

    mined = node.generate(1)[0]
    t = node.call("GetTransaction", hash=txid, include_token_metadata=True)
    check(t.transaction.block_hash == mined and t.transaction.block_height == 102 and
          t.transaction.confirmations == 1, f"mined transaction {t.transaction.block_height}")
    si = t.transaction.slp_transaction_info
    check(si.slp_action == pb.SLP_V1_GENESIS and
          si.validity_judgement == pb.SlpTransactionInfo.VALID and si.token_id == token_id,
          f"token info {si}")
    check(t.token_metadata.token_id == token_id, "token metadata of the transaction")
    proof = node.call("GetMerkleProof", transaction_hash=txid)
    check(proof.block.hash == mined and len(proof.hashes) == 2 and len(proof.flags) > 0,
          f"merkle proof {proof}")

    md = node.call("GetSlpTokenMetadata", token_ids=[token_id]).token_metadata
    check(len(md) == 1 and md[0].token_type == pb.V1_FUNGIBLE and
          md[0].v1_fungible.token_ticker == "TST" and md[0].v1_fungible.decimals == 2 and
          md[0].v1_fungible.mint_baton_vout == 2, f"token metadata {md}")
    node.fails("GetSlpTokenMetadata", grpc.StatusCode.ABORTED, "token ID ", prefix=True,
               token_ids=[cb2[::-1]])
    parsed = node.call("GetSlpParsedScript", slp_opreturn_script=opret)
    check(parsed.parsing_error == "" and parsed.slp_action == pb.SLP_V1_GENESIS and
          parsed.token_type == pb.V1_FUNGIBLE and parsed.v1_genesis.ticker == b"TST" and
          parsed.v1_genesis.mint_amount == 100, f"parsed {parsed}")
    Q = pb.GetSlpTrustedValidationRequest.Query
    res = node.call("GetSlpTrustedValidation",
                    queries=[Q(prev_out_hash=txid, prev_out_vout=1),
                             Q(prev_out_hash=txid, prev_out_vout=2)]).results
    check(len(res) == 2 and res[0].v1_token_amount == 100 and res[0].token_id == token_id and
          res[1].v1_mint_baton, f"trusted validation {res}")

    # A send of 60 and 40: the check passes it, and one of 150 is refused.
    def send(amounts):
        return tx_bytes([(txid, 1, OP_TRUE_SIG)],
                        [(0, slp_send(token_id, amounts))] + [(1000, pk)] * len(amounts))
    good, bad = send([60, 40]), send([150])
    c = node.call("CheckSlpTransaction", transaction=good)
    check(c.is_valid and c.best_height == 102, f"valid send: {c}")
    c = node.call("CheckSlpTransaction", transaction=bad)
    check(not c.is_valid and c.invalid_reason, f"send of more than the inputs: {c}")
    sendid = node.call("SubmitTransaction", transaction=good).hash
    check(sendid == sha256d(good), "send submitted")

    # The block stream: one notification per connected block, in order.
    stream, got = node.subscribe("SubscribeBlocks", pb.SubscribeBlocksRequest(),
                                 pb.BlockNotification)
    # The subscription is registered some time after the call starts: mine until one
    # notification arrives, then the next block must be the next one.
    first = last = None
    for _ in range(20):
        last = node.generate(1)[0]
        try:
            first = got.get(timeout=0.5)
            break
        except queue.Empty:
            pass
    while isinstance(first, pb.BlockNotification) and first.block_info.hash != last:
        first = got.get(timeout=20)
    check(isinstance(first, pb.BlockNotification), f"no block notification: {first}")
    nxt = node.generate(1)[0]
    n = got.get(timeout=20)
    check(isinstance(n, pb.BlockNotification) and n.type == pb.BlockNotification.CONNECTED and
          n.block_info.hash == nxt and n.block_info.height == first.block_info.height + 1,
          f"notification {n}")
    stream.cancel()

    # The send is mined by now: its graph leads back to the genesis.
    g = node.call("GetSlpGraphSearch", hash=sendid)
    check(genesis_tx in g.txdata, f"graph search: {len(g.txdata)} transactions")


def without_indexes(node):
    wait_serving(node)
    node.fails("GetTransaction", grpc.StatusCode.UNAVAILABLE, "txindex required",
               hash=GENESIS)


def load_pb(proto):
    """The schema's message classes, compiled with protoc."""
    proto_dir, name = os.path.split(os.path.abspath(proto))
    with tempfile.TemporaryDirectory() as out:
        subprocess.run(["protoc", "-I" + proto_dir, "--python_out=" + out, name], check=True)
        sys.path.insert(0, out)
        import vornrpc_pb2
        sys.path.remove(out)
    return vornrpc_pb2


def report(body):
    """Runs the checks: "ok" and 0, or the failure on stderr and 1."""
    try:
        body()
    except Failed as e:
        print("FAILED:", e, file=sys.stderr)
        return 1
    except grpc.RpcError as e:
        print("FAILED: unexpected status", e.code(), repr(e.details()), file=sys.stderr)
        import traceback
        traceback.print_exc()
        return 1
    print("ok")
    return 0


def main():
    ap = argparse.ArgumentParser()
    for a in ("grpc", "rpc", "cert", "bare-grpc", "bare-cert", "token", "user", "password",
              "address", "proto"):
        ap.add_argument("--" + a, required=True)
    args = ap.parse_args()

    def body():
        pb = load_pb(args.proto)
        run(Node(args, pb, args.grpc, args.cert))
        without_indexes(Node(args, pb, args.bare_grpc, args.bare_cert))
    return report(body)


if __name__ == "__main__":
    sys.exit(main())
