#!/usr/bin/env python3
"""Writes the seeds of fuzz_http1 and fuzz_http2 into corpus/http1 and corpus/http2.

Each seed starts with the targets' control byte: the low four bits are log2
of the read size, the next two the HTTP/2 target's mode (answer late, writer
lags). HTTP/2 seeds hold the frames that follow the client preface.
"""
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent
ADDRESS = "grin1" + "q" * 58
ORIGIN = "https://faucet.example"


def write(folder, name, data):
    path = HERE / "corpus" / folder
    path.mkdir(parents=True, exist_ok=True)
    (path / name).write_bytes(data)


def http1(control, *requests):
    return bytes([control]) + b"".join(r.replace("\n", "\r\n").encode() for r in requests)


def post(body, *fields):
    head = "".join(f + "\n" for f in fields)
    return f"POST /send HTTP/1.1\nHost: faucet\n{head}Content-Length: {len(body)}\n\n" + body


# --- HTTP/2 frames ---------------------------------------------------------

def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(name, value):
    # Literal field without indexing, new name, no Huffman; short strings only.
    return b"\x00" + bytes([len(name)]) + name.encode() + bytes([len(value)]) + value.encode()


def headers_block(method, path, *fields, indexed=False):
    block = literal(":method", method) if not indexed else b"\x83"  # static entry 3: POST
    block += b"\x87" + literal(":path", path) + literal(":authority", "faucet")  # static 7: https
    for name, value in fields:
        block += literal(name, value)
    return block


SETTINGS = frame(4, 0, 0)
SETTINGS_ACK = frame(4, 1, 0)
END_STREAM, END_HEADERS = 0x1, 0x4


def headers(stream, block, end_stream):
    return frame(1, END_HEADERS | (END_STREAM if end_stream else 0), stream, block)


def data(stream, payload, end_stream=True):
    return frame(0, END_STREAM if end_stream else 0, stream, payload.encode())


def main():
    body = '{"address":"' + ADDRESS + '"}'
    write("http1", "post_keep_alive", http1(0x0F, post('{"address":"grin1short"}', "Content-Type: application/json"),
                                            "GET /other HTTP/1.1\nHost: faucet\n\n"))
    write("http1", "preflight", http1(0x0F, "OPTIONS /send HTTP/1.1\nHost: faucet\nOrigin: " + ORIGIN +
                                      "\nAccess-Control-Request-Method: POST\n"
                                      "Access-Control-Request-Headers: content-type\n\n"))
    write("http1", "chunked_valid_address", http1(0x04, "POST /send/x?y=1 HTTP/1.1\nHost: faucet\nOrigin: " + ORIGIN +
                                                  "\nTransfer-Encoding: chunked\n\n" +
                                                  "%x\n%s\n0\n\n" % (len(body), body)))
    write("http1", "expect_continue", http1(0x00, post("{}", "Content-Type: text/plain", "Expect: 100-continue"),
                                            post("[1]", "Expect: 100-continue")))
    write("http1", "host_forms", http1(0x0F, "HEAD /send HTTP/1.1\nHost: [::1]:3031\n\n",
                                       "POST /send HTTP/1.1\nHost:\nContent-Length: 2\n\n{}",
                                       "GET /send HTTP/1.0\nConnection: keep-alive\n\n",
                                       "GET /send HTTP/1.1\nHost: a%2Db\nHost: b\n\n"))
    write("http1", "bad_framing", http1(0x08, "POST /send HTTP/1.1\nContent-Length: 99999999999999999999\n\n",
                                        "GET / HTTP/1.0\n\n"))

    write("http2", "post_invalid_address", bytes([0x0E]) + SETTINGS + SETTINGS_ACK +
          headers(1, headers_block("POST", "/send", ("content-type", "application/json")), False) +
          data(1, '{"address":"grin1short"}'))
    write("http2", "preflight", bytes([0x0E]) + SETTINGS +
          headers(1, headers_block("OPTIONS", "/send", ("origin", ORIGIN), ("access-control-request-method", "POST"),
                                   ("access-control-request-headers", "content-type")), True))
    write("http2", "valid_address_late", bytes([0x1E]) + SETTINGS +
          headers(1, headers_block("POST", "/send", ("origin", ORIGIN), indexed=True), False) +
          data(1, body[:20], end_stream=False) + data(1, body[20:]) +
          frame(6, 0, 0, b"pingpong"))
    write("http2", "refused_and_reset", bytes([0x24]) + SETTINGS +
          headers(1, headers_block("GET", "/send"), True) +
          headers(3, headers_block("POST", "/other", ("content-length", "5")), False) + data(3, "hello") +
          headers(5, headers_block("POST", "/send"), False) + frame(3, 0, 5, struct.pack(">I", 8)) +
          frame(8, 0, 0, struct.pack(">I", 65535)))
    block = headers_block("POST", "/send", ("content-type", "application/json; charset=utf-8"))
    write("http2", "continuation_goaway", bytes([0x3A]) + SETTINGS +
          frame(1, 0, 1, block[:10]) + frame(9, END_HEADERS, 1, block[10:]) +
          data(1, '["' + ADDRESS + '"]') + frame(7, 0, 0, struct.pack(">II", 1, 0)))
    # Frames on streams the client has closed, in reads of 8 bytes.
    write("http2", "closed_streams", bytes([0x03]) + SETTINGS +
          headers(1, headers_block("GET", "/send"), True) +
          headers(5, headers_block("POST", "/send"), False) + frame(3, 0, 5, struct.pack(">I", 8)) +
          data(5, "late") + headers(7, headers_block("GET", "/other"), True) + data(3, "skipped") +
          data(1, "after the end"))


if __name__ == "__main__":
    main()
