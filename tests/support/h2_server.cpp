/*
 * Runs a Python child that serves HTTP/2 or HTTP/1.1 over TLS on a loopback port, and gives tests
 * its address. The constructor makes a key and certificate in its temp directory, writes the
 * embedded script beside them, spawns it and blocks until it prints "ready". The port travels
 * through a file and not through standard output, so it is read after that line has come. A failed
 * step returns early with port_ still 0, which is what ready() looks at.
 */
#include "support/h2_server.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace mo::testing {

namespace {

// Debian's own interpreter: python3-h2 is installed for it, not for any
// other python3 found first on PATH.
constexpr const char* kPython = "/usr/bin/python3";

// Arguments arrive in the order certificate, key, port file, ALPN protocol, and the constructor
// must pass them so. Halves round down (N = 5 sends 2 bytes) and pieces hold up to 1000 bytes: N =
// 2500 goes out as 1000, 1000 and 500. The h2 library just queues bytes, hence a flush after each
// step; without it a reset could share one write with the data before it. The port file is closed
// before "ready" is printed, so a reader that waits for the line finds the whole number.
constexpr const char* kScript = R"PY(
import socket, ssl, sys, threading
import h2.config, h2.connection, h2.events

cert, key, port_file, protocol = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]

def body(n):
    return bytes((i * 7 + 3) % 251 for i in range(n))

def flush(conn, sock):
    out = conn.data_to_send()
    if out:
        sock.sendall(out)

def answer(conn, sock, stream_id, path):
    parts = path.split('?')[0].strip('/').split('/')
    mode, n = parts[0], int(parts[1])
    data = body(n)
    headers = [(':status', '200'), ('content-type', 'application/octet-stream')]
    if mode == 'length':
        headers.append(('content-length', str(n)))
    conn.send_headers(stream_id, headers)
    flush(conn, sock)
    upto = n // 2 if mode in ('reset', 'noerror', 'cut') else n
    step = 1000
    for at in range(0, upto, step):
        conn.send_data(stream_id, data[at:min(at + step, upto)])
        flush(conn, sock)
    if mode in ('reset', 'noerror'):
        conn.reset_stream(stream_id, error_code=2 if mode == 'reset' else 0)
        flush(conn, sock)
        return True
    if mode == 'cut':
        sock.shutdown(socket.SHUT_RDWR)
        return False
    conn.end_stream(stream_id)
    flush(conn, sock)
    return True

def close_cleanly(sock):
    # close_notify first: the close looks like a body's deliberate end.
    try:
        sock.settimeout(5)
        sock.unwrap().close()
    except (OSError, ssl.SSLError, ValueError):
        sock.close()

def answer_http1(sock):
    head = b''
    while b'\r\n\r\n' not in head:
        data = sock.recv(65536)
        if not data:
            return
        head += data
    target = head.split(b' ')[1].decode()
    version, mode, n = target.split('?')[0].strip('/').split('/')
    n = int(n)
    data = body(n)
    upto = n // 2 if mode in ('cut', 'short', 'chunkcut') else n
    out = ('HTTP/%s 200%s\r\ncontent-type: application/octet-stream\r\n'
           % (version, ' OK' if version.startswith('1') else '')).encode()
    if mode in ('length', 'short'):
        out += b'content-length: %d\r\n' % n
    if mode in ('chunked', 'chunkcut'):
        out += b'transfer-encoding: chunked\r\n\r\n'
        for at in range(0, upto, 1000):
            piece = data[at:min(at + 1000, upto)]
            out += b'%x\r\n' % len(piece) + piece + b'\r\n'
        if mode == 'chunked':
            out += b'0\r\n\r\n'
    else:
        out += b'\r\n' + data[:upto]
    sock.sendall(out)
    close_cleanly(sock)

def serve(raw, context):
    try:
        sock = context.wrap_socket(raw, server_side=True)
        if protocol == 'http/1.1':
            answer_http1(sock)
            return
        if sock.selected_alpn_protocol() != 'h2':
            sock.close()
            return
        conn = h2.connection.H2Connection(
            config=h2.config.H2Configuration(client_side=False, header_encoding='utf-8'))
        conn.initiate_connection()
        flush(conn, sock)
        while True:
            data = sock.recv(65536)
            if not data:
                break
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.RequestReceived):
                    path = dict(event.headers)[':path']
                    if not answer(conn, sock, event.stream_id, path):
                        sock.close()
                        return
            flush(conn, sock)
        sock.close()
    except (OSError, ssl.SSLError):
        pass

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
context.set_alpn_protocols([protocol])
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(('127.0.0.1', 0))
listener.listen(16)
with open(port_file, 'w') as f:
    f.write(str(listener.getsockname()[1]))
print('ready', flush=True)
while True:
    raw, _ = listener.accept()
    threading.Thread(target=serve, args=(raw, context), daemon=True).start()
)PY";

}  // namespace

// Must stay the same formula as body() in the script, or comparisons of downloads fail. The bytes
// run 3, 10, 17 and so on, and repeat every 251. As 1000 is no multiple of 251, a 1000-byte piece
// lost or sent twice inside a body shifts what follows and shows up in a comparison.
std::string h2_body(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + 3) % 251);
  return out;
}

H2Server::H2Server(Speaks speaks) {
  const auto d = dir_.path();
  const std::string cert = (d / "cert.pem").string(), key = (d / "key.pem").string();
  // url() names the host by address, so the certificate needs an IP entry in subjectAltName for
  // the client's host check. It is self-signed, which lets the same file serve as the CA file.
  const std::string made = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                           "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " + key +
                           " -out " + cert + " >/dev/null 2>&1";
  if (std::system(made.c_str()) != 0) return;
  write_file(d / "server.py", kScript);
  const std::string port_file = (d / "port").string();
  // Used twice by the script: as the one protocol offered by ALPN, and to choose which of its two
  // answering paths runs.
  const std::string protocol = speaks == Speaks::Http2 ? "h2" : "http/1.1";
  child_ = std::make_unique<HeldProcess>(
      kPython, std::vector<std::string>{(d / "server.py").string(), cert, key, port_file, protocol});
  // A script that dies early, say because h2 cannot be imported, closes its output, so this
  // returns at once and does not use up the time limit.
  if (!child_->started() || !child_->wait_for_line("ready")) return;
  std::ifstream in(port_file);
  in >> port_;
}

std::string H2Server::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace mo::testing
