#!/usr/bin/env python3
"""The gRPC event streams through a running vornd --regtest, over TLS, as a client sees
them: SubscribeTransactions, SubscribeTransactionStream and SubscribeBlocks, and
SubscribeBlocks through grpc-web.

Started by grpc_client_e2e_test.cpp with the transaction index, a mining address that
pays to the script hash of OP_TRUE and an allowed grpc-web origin. The transactions
spend coinbases and outputs paying to script hashes of OP_2, OP_3 and OP_4 without
keys. A stream's subscription starts some time after its call: each stream is first
probed with events until one arrives, and "nothing was sent" is shown by a later event
that must come after it arriving first."""

import argparse
import http.client
import os
import queue
import socket
import struct
import sys
import threading
import time

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import grpc  # noqa: E402

from grpc_client_e2e import (END, OP_TRUE_SIG, Failed, Node, check, load_pb, p2sh,  # noqa: E402
                             report, sha256d, tx_bytes, wait_serving)

FEE = 2000
ZERO = b"\x00" * 32


def sig_of(op):
    """Spends an output paying to the script hash of the one-opcode script."""
    return bytes([1, op])


def message(m, what):
    if m is END or isinstance(m, grpc.RpcError):
        raise Failed(f"{what}: the stream ended: " +
                     ("OK" if m is END else f"{m.code()} {m.details()!r}"))
    return m


def take(q, what, timeout=20):
    try:
        return message(q.get(timeout=timeout), what)
    except queue.Empty:
        raise Failed(f"{what}: nothing within {timeout} s")


def upto(q, key, want, what):
    """The messages up to the first whose key is want, that one last."""
    got = []
    while not got or key(got[-1]) != want:
        got.append(take(q, what))
    return got


def ended(q, what):
    """How the stream ended, once nothing more came: END or the RpcError."""
    try:
        m = q.get(timeout=20)
    except queue.Empty:
        raise Failed(f"{what}: still open")
    check(m is END or isinstance(m, grpc.RpcError), f"{what}: sent {m}")
    return m


def sync(act, streams, what):
    """Repeats act, which returns the key of the event it caused, until every stream
    (queue, key) got a message; then reads each up to the last act's message."""
    keys = [None] * len(streams)
    for _ in range(50):
        last = act()
        end = time.monotonic() + 0.3
        for i, (q, key) in enumerate(streams):
            if keys[i] is None:
                try:
                    keys[i] = key(message(q.get(timeout=max(0.01, end - time.monotonic())),
                                          what))
                except queue.Empty:
                    pass
        if None not in keys:
            break
    else:
        raise Failed(f"{what}: a stream sent nothing")
    for (q, key), k in zip(streams, keys):
        if k != last:
            upto(q, key, last, what)


def tx_hash(n):
    kind = n.WhichOneof("transaction")
    if kind == "serialized_transaction":
        return sha256d(n.serialized_transaction)
    if kind == "confirmed_transaction":
        return n.confirmed_transaction.hash
    return n.unconfirmed_transaction.transaction.hash


def block_of(n):
    """The block of a confirmed transaction's notification."""
    return n.confirmed_transaction.block_hash


def block_hash(n):
    kind = n.WhichOneof("block")
    if kind == "serialized_block":
        return sha256d(n.serialized_block[:80])
    if kind == "marshaled_block":
        return n.marshaled_block.info.hash
    return n.block_info.hash


class Chain:
    """The node's chain through the client: mature coinbases to spend, transactions
    submitted, blocks mined."""

    def __init__(self, node):
        self.node = node
        self.pb = node.pb
        self.heights = iter(range(1, 50))
        self.miner = p2sh(b"\x51")

    def coin(self):
        """An unspent coinbase: (hash, index, value, signature script)."""
        tx = self.node.call("GetBlock", height=next(self.heights),
                            full_transactions=True).block.transaction_data[0].transaction
        return tx.hash, 0, tx.outputs[0].value, OP_TRUE_SIG

    def send(self, coin, outputs):
        """Submits a transaction spending the coin; its hash and bytes."""
        h, i, _, sig = coin
        raw = tx_bytes([(h, i, sig)], outputs)
        check(self.node.call("SubmitTransaction", transaction=raw).hash == sha256d(raw),
              "submitted hash")
        return sha256d(raw), raw

    def mine(self):
        return self.node.generate(1)[0]

    def block(self, h):
        return self.node.call("GetBlock", hash=h).block

    def height(self):
        return self.node.call("GetBlockchainInfo").best_height


class Probe:
    """Pool transactions paying to one script hash, each spending the one before: the
    probe of the pool streams, which watch that address."""

    def __init__(self, chain, op):
        self.chain, self.op = chain, op
        self.prev = chain.coin()

    def __call__(self):
        value = self.prev[2]
        txid, _ = self.chain.send(self.prev, [(value - FEE, p2sh(bytes([self.op])))])
        self.prev = (txid, 0, value - FEE, sig_of(self.op))
        return txid


def transactions_and_blocks(node, chain, args):
    """SubscribeTransactions (pool, block and raw forms) and SubscribeBlocks (raw, hashes
    and full forms), the same events through all of them."""
    pb = node.pb
    x, p, _ = args.watched.split(",")
    X, P, Y = 0x52, 0x53, 0x55  # Y pays to nobody watched
    Filter = pb.TransactionFilter
    TxReq, BlkReq = pb.SubscribeTransactionsRequest, pb.SubscribeBlocksRequest
    TN, BN = pb.TransactionNotification, pb.BlockNotification

    def txs(**fields):
        return node.subscribe("SubscribeTransactions", TxReq(**fields), TN)

    def blocks(**fields):
        return node.subscribe("SubscribeBlocks", BlkReq(**fields), BN)
    calls = {
        "pool": txs(subscribe=Filter(addresses=[x, p]), include_mempool=True),
        "raw": txs(subscribe=Filter(addresses=[x, p]), include_mempool=True, serialize_tx=True),
        # The miner's address makes each block's coinbase the probe and the marker.
        "block": txs(subscribe=Filter(addresses=[x, args.address]), include_in_block=True),
        "rawblock": blocks(serialize_block=True, full_block=True),
        "hashes": blocks(full_block=True),
        "full": blocks(full_block=True, full_transactions=True),
    }
    q = {k: v[1] for k, v in calls.items()}
    sync(Probe(chain, P), [(q["pool"], tx_hash), (q["raw"], tx_hash)], "pool streams")
    sync(chain.mine, [(q["block"], block_of)] + [(q[k], block_hash)
                                                 for k in ("rawblock", "hashes", "full")],
         "block streams")

    # A pool transaction paying to X comes as UNCONFIRMED with its pool data.
    coin = chain.coin()
    height, before = chain.height(), int(time.time())
    pay, pay_raw = chain.send(coin, [(10**8, p2sh(bytes([X]))),
                                     (coin[2] - 10**8 - FEE, p2sh(bytes([Y])))])
    after = int(time.time())
    n = take(q["pool"], "pool stream")
    u = n.unconfirmed_transaction
    check(n.type == TN.UNCONFIRMED and u.transaction.hash == pay, f"pool stream: {n}")
    check(u.fee == FEE and u.fee_per_kb == FEE * 1000 // len(pay_raw) and
          u.added_height == height and before <= u.added_time <= after,
          f"pool data: {u.fee} {u.fee_per_kb} {u.added_height} {u.added_time}")
    i = u.transaction.inputs[0]
    check(i.value == coin[2] and i.previous_script == chain.miner, f"pool input: {i}")
    n = take(q["raw"], "raw pool stream")
    check(n.type == TN.UNCONFIRMED and n.WhichOneof("transaction") == "serialized_transaction"
          and n.serialized_transaction == pay_raw, f"raw pool stream: {n}")

    # Its block: the coinbase and the payment CONFIRMED, the inputs with their metadata.
    mined = chain.mine()
    # Nothing came from the pool before the block's coinbase.
    got = upto(q["block"], block_of, mined, "block stream")
    cb, n = got[-1], take(q["block"], "pay mined")
    check(len(got) == 1 and cb.confirmed_transaction.inputs[0].outpoint.hash == ZERO,
          f"before the coinbase: {got}")
    t = n.confirmed_transaction
    check(n.type == TN.CONFIRMED and t.hash == pay and t.block_hash == mined and
          t.block_height == height + 1 and t.confirmations == 1, f"confirmed: {n}")
    i = t.inputs[0]
    check(i.value == coin[2] and i.previous_script == chain.miner and
          i.address == args.address, f"confirmed input: {i}")

    raw = take(q["rawblock"], "raw block stream")
    check(raw.type == BN.CONNECTED and raw.WhichOneof("block") == "serialized_block" and
          raw.serialized_block == node.call("GetRawBlock", hash=mined).block,
          f"raw block {block_hash(raw).hex()}")
    n = take(q["hashes"], "hashes stream")
    data = n.marshaled_block.transaction_data
    check(n.type == BN.CONNECTED and n.marshaled_block.info.hash == mined and len(data) == 2 and
          all(d.WhichOneof("txids_or_txs") == "transaction_hash" for d in data) and
          data[1].transaction_hash == pay, f"hashes only: {n}")

    def full_form(n, type_):
        blk = n.marshaled_block
        check(n.type == type_ and blk.info.hash == mined and len(blk.transaction_data) == 2,
              f"full block: {n}")
        coinbase, second = (d.transaction for d in blk.transaction_data)
        c = coinbase.inputs[0]
        check(c.value == 0 and c.previous_script == b"" and c.address == "",
              f"coinbase input: {c}")
        i = second.inputs[0]  # the spend journal's first entry
        check(second.hash == pay and i.value == coin[2] and i.previous_script == chain.miner,
              f"second transaction's input: {i}")
    full_form(take(q["full"], "full stream"), BN.CONNECTED)

    # The spend of the payment's output matches through the outpoint its match added.
    spend, spend_raw = chain.send((pay, 0, 10**8, sig_of(X)),
                                  [(10**8 - FEE, p2sh(bytes([Y])))])
    n = take(q["pool"], "pool stream")
    check(n.type == TN.UNCONFIRMED and tx_hash(n) == spend and
          n.unconfirmed_transaction.transaction.inputs[0].value == 10**8, f"the spend: {n}")
    n = take(q["raw"], "raw pool stream")
    check(n.serialized_transaction == spend_raw, f"raw spend: {n}")

    # A disconnected block: DISCONNECTED in each block form, nothing from the
    # transaction stream before the next block's coinbase.
    node.rpc("invalidateblock", [mined[::-1].hex()])
    n = take(q["rawblock"], "raw block stream")
    check(n.type == BN.DISCONNECTED and n.serialized_block == raw.serialized_block,
          f"raw disconnected: {block_hash(n).hex()}")
    n = take(q["hashes"], "hashes stream")
    check(n.type == BN.DISCONNECTED and block_hash(n) == mined and
          [d.transaction_hash for d in n.marshaled_block.transaction_data] ==
          [d.transaction_hash for d in data], f"hashes disconnected: {n}")
    full_form(take(q["full"], "full stream"), BN.DISCONNECTED)
    again = chain.mine()
    got = upto(q["block"], block_of, again, "block stream after the disconnection")
    check(len(got) == 1, f"sent for the disconnected block: {got[:-1]}")
    for call, _ in calls.values():
        call.cancel()


def transaction_stream(node, chain, args):
    """SubscribeTransactionStream: the requests change what the stream sends."""
    pb = node.pb
    _, p, w = args.watched.split(",")
    P, W, Y = 0x53, 0x54, 0x55
    Filter, Req = pb.TransactionFilter, pb.SubscribeTransactionsRequest
    TN = pb.TransactionNotification

    def stream():
        return node.bidi("SubscribeTransactionStream", TN)
    quiet_in, _, quiet = stream()  # never sends a request
    bad_in, _, bad = stream()
    reqs, _, got = stream()

    bad_in.put(Req(subscribe=Filter(addresses=[args.mainnet_address]), include_mempool=True))
    e = ended(bad, "wrong network's address")
    want = (f"unable to decode address '{args.mainnet_address}': "
            "decoded address is of unknown format")
    check(e is not END and e.code() == grpc.StatusCode.UNKNOWN and e.details() == want,
          "wrong network's address: " + ("OK" if e is END else f"{e.code()} {e.details()!r}"))

    reqs.put(Req(subscribe=Filter(addresses=[w, p]), include_mempool=True,
                 include_in_block=True))
    sync(Probe(chain, P), [(got, tx_hash)], "stream")
    coin = chain.coin()
    pay, _ = chain.send(coin, [(10**8, p2sh(bytes([W]))),
                               (coin[2] - 10**8 - FEE, p2sh(bytes([Y])))])
    n = take(got, "stream")
    check(n.type == TN.UNCONFIRMED and tx_hash(n) == pay, f"pay from the pool: {n}")
    # Mined while the filter still holds the outpoint: every transaction of the block
    # but the coinbase (the probes and the payment).
    mined = chain.block(chain.mine())
    want = {d.transaction_hash for d in mined.transaction_data[1:]}
    got_block = [take(got, "stream") for _ in want]
    check({tx_hash(n) for n in got_block} == want and pay in want and
          all(n.type == TN.CONFIRMED for n in got_block), f"the block: {got_block}")

    # Pool notifications off and the payment's outpoint unsubscribed; the miner's address
    # added shows when the request has been taken.
    reqs.put(Req(subscribe=Filter(addresses=[args.address]),
                 unsubscribe=Filter(outpoints=[pb.Transaction.Input.Outpoint(hash=pay, index=0)]),
                 include_in_block=True))
    sync(chain.mine, [(got, block_of)], "stream after the second request")
    spend, _ = chain.send((pay, 0, 10**8, sig_of(W)), [(10**8 - FEE, p2sh(bytes([Y])))])
    coin = chain.coin()
    pay2, _ = chain.send(coin, [(10**8, p2sh(bytes([W]))),
                                (coin[2] - 10**8 - FEE, p2sh(bytes([Y])))])
    first = chain.block(chain.mine())
    marker = chain.mine()
    sent = upto(got, block_of, marker, "stream")[:-1]
    check({(n.type, tx_hash(n)) for n in sent} ==
          {(TN.CONFIRMED, first.transaction_data[0].transaction_hash), (TN.CONFIRMED, pay2)},
          f"sent {[(n.type, tx_hash(n).hex()) for n in sent]}; spend {spend.hex()}")

    # The client closing its side ends the streams without error; the quiet one never
    # sent anything.
    reqs.put(None)
    check(ended(got, "closed stream") is END, "closed stream")
    quiet_in.put(None)
    e = quiet.get(timeout=20)
    check(e is END, f"before any request: {e}")


def grpc_web_blocks(node, chain, args):
    """SubscribeBlocks through grpc-web from the allowed origin: each block a data frame
    of the chunked response."""
    pb = node.pb
    msg = pb.SubscribeBlocksRequest().SerializeToString()
    conn = http.client.HTTPSConnection("127.0.0.1", node.port, context=node.ssl, timeout=20)
    conn.request("POST", "/pb.vornrpc/SubscribeBlocks",
                 body=b"\x00" + struct.pack(">I", len(msg)) + msg,
                 headers={"Content-Type": "application/grpc-web+proto",
                          "authenticationtoken": args.token, "Origin": args.origin})
    sock = conn.sock  # the response owns it from here
    r = conn.getresponse()
    check(r.status == 200 and r.getheader("Access-Control-Allow-Origin") == args.origin and
          r.getheader("Transfer-Encoding") == "chunked",
          f"grpc-web: HTTP {r.status} {r.getheaders()}")
    frames = queue.Queue()

    def reader():
        buf = b""
        try:
            while chunk := r.read1(65536):
                buf += chunk
                while len(buf) >= 5 and len(buf) >= 5 + struct.unpack(">I", buf[1:5])[0]:
                    n = 5 + struct.unpack(">I", buf[1:5])[0]
                    frames.put((buf[0], buf[5:n]))
                    buf = buf[n:]
        except Exception:  # the connection closed under the read
            pass
        frames.put(END)
    threading.Thread(target=reader, daemon=True).start()

    def block(frame):
        flag, payload = frame
        check(flag == 0, f"grpc-web frame flag {flag}: {payload!r}")
        return pb.BlockNotification.FromString(payload)
    try:
        sync(chain.mine, [(frames, lambda f: block(f).block_info.hash)], "grpc-web")
        mined = chain.mine()
        n = block(take(frames, "grpc-web"))
        check(n.type == pb.BlockNotification.CONNECTED and n.block_info.hash == mined,
              f"grpc-web: {n}")
    finally:
        # Wakes the reader, which a close alone would wait for.
        sock.shutdown(socket.SHUT_RDWR)
        r.close()


def main():
    ap = argparse.ArgumentParser()
    for a in ("grpc", "rpc", "cert", "token", "user", "password", "address", "watched",
              "mainnet-address", "origin", "proto"):
        ap.add_argument("--" + a, required=True)
    args = ap.parse_args()

    def body():
        node = Node(args, load_pb(args.proto), args.grpc, args.cert)
        wait_serving(node)
        # Enough blocks for the first coinbases to be spent.
        node.generate(105)
        chain = Chain(node)
        transactions_and_blocks(node, chain, args)
        transaction_stream(node, chain, args)
        grpc_web_blocks(node, chain, args)
    return report(body)


if __name__ == "__main__":
    sys.exit(main())
