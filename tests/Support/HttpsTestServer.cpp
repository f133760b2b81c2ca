/*
 * Runs an HTTP or HTTPS server as a Python child process and answers its requests from C++. The
 * script prints each request as a JSON line. A reader thread here parses the line, appends it to
 * requests_, and starts a thread that calls the handler set at that moment and writes the answer
 * back to the child's stdin under the request's id. For TLS, openssl first makes a CA and a server
 * certificate signed by it in the fixture's folder. Stop kills the child, which ends the reader,
 * joins every thread and then closes the pipes; the destructor calls it.
 */
#include "Support/HttpsTestServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

// The handler runs on a thread of the fixture, and its answer reaches the
// client only through the Python server process: ThreadSanitizer cannot see
// that this orders the handler before the client has its answer, and would
// report what the handler shares with the test body as races.
extern "C" const char* __tsan_default_suppressions() { return "race:HttpsTestServer.cpp\n"; }

namespace {

// One request per line on stdout as JSON, with a number of its own; the
// answer comes back as one JSON line on stdin with that number. Each
// connection has a thread of its own, so that requests are answered at once
// and in any order (a client with several connections, kept alive or held by
// a slow answer). The first line printed is the port.
const char* const ServerScript = R"PY(
import http.server, json, ssl, sys, threading

lock = threading.Lock()
waiting = {}
numbers = iter(range(1, 1 << 62))

def read_answers():
    for line in sys.stdin:
        reply = json.loads(line)
        with lock:
            entry = waiting.get(reply["id"])
        if entry is not None:
            entry["reply"] = reply
            entry["ready"].set()
    with lock:
        for entry in waiting.values():
            entry["ready"].set()

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace")
        headers = {k.lower(): v for k, v in self.headers.items()}
        entry = {"ready": threading.Event(), "reply": None}
        with lock:
            number = next(numbers)
            waiting[number] = entry
            print(json.dumps({"id": number, "method": self.command, "path": self.path, "headers": headers,
                              "body": body}), flush=True)
        entry["ready"].wait()
        with lock:
            del waiting[number]
        reply = entry["reply"]
        if reply is None:
            self.close_connection = True
            return
        body, tail = reply.get("body", "").encode(), reply.get("tail", "").encode()
        repeated, repeats = reply.get("repeated", "").encode(), reply.get("repeats", 0)
        try:
            self.send_response(reply["status"])
            for name, value in reply.get("headers", {}).items():
                self.send_header(name, value)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body) + len(repeated) * repeats + len(tail)))
            self.end_headers()
            # A large answer is made as it is sent: a client that stops reading
            # it past its bound costs the server no more than what it read.
            per_write = max(1, 65536 // max(1, len(repeated)))
            self.wfile.write(body)
            for written in range(0, repeats, per_write):
                self.wfile.write(repeated * min(per_write, repeats - written))
            self.wfile.write(tail)
        except OSError:
            # The client stopped reading (an answer past its bound) or left.
            self.close_connection = True

    do_GET = do_POST = do_PUT = answer

    def log_message(self, *args):
        pass

class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

server = Server(("127.0.0.1", 0), Handler)
if sys.argv[1] == "tls":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Thread(target=read_answers, daemon=True).start()
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// ca_ext makes the self-signed CA and server_ext the certificate it signs. MakeCertificates
// appends a subjectAltName line, which lands in server_ext, the last section.
const char* const OpensslConfig = R"CNF(
[req]
distinguished_name = dn
prompt = no
[dn]
CN = nimbra test
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
authorityKeyIdentifier = keyid
)CNF";

// The command's output is discarded, and any non-zero status throws with the command's text.
void Run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("command failed: " + command);
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes `name`.key and `name`.pem into the folder and returns the certificate's path. The key
// stays there, so MakeCertificates can sign with ca.key.
std::string MakeCa(const TempDir& folder, const std::string& name) {
    std::string config = folder.Write("openssl.cnf", OpensslConfig);
    Run("openssl req -x509 -config " + config + " -extensions ca_ext -newkey ec -pkeyopt " +
        "ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" + name + "' -keyout " +
        folder.File(name + ".key") + " -out " + folder.File(name + ".pem"));
    return folder.File(name + ".pem");
}

// Reads one line from `fd` into `line` within `timeoutMs`; false on end of
// file, error or time-out. `pending` keeps bytes read past the line.
bool ReadLine(int fd, std::string& pending, std::string& line, int timeoutMs) {
    for (;;) {
        // A line already buffered is returned without reading again. This matters for requests
        // that arrived in the same read as the port line.
        size_t end = pending.find('\n');
        if (end != std::string::npos) {
            line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return true;
        }
        pollfd watch{fd, POLLIN, 0};
        // A timeout of -1 makes poll wait without limit.
        if (poll(&watch, 1, timeoutMs) <= 0) return false;
        char buffer[4096];
        ssize_t got = read(fd, buffer, sizeof buffer);
        // A read of 0 is end of file: the child has closed its stdout or has exited.
        if (got <= 0) return false;
        pending.append(buffer, static_cast<size_t>(got));
    }
}

Json::Value ParseJson(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    // Text that does not parse gives a null value instead of throwing; its fields then read as
    // empty strings.
    if (!reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) return Json::Value();
    return value;
}

}  // namespace

std::string HttpsTestServer::Request::Header(const std::string& name) const {
    std::string key = name;
    // The script stores header names in lower case, so the name asked for is lower-cased too. A
    // missing header gives an empty string.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    auto found = headers.find(key);
    return found == headers.end() ? std::string() : found->second;
}

Json::Value HttpsTestServer::Request::Json() const { return ParseJson(body); }

// The CA is made in `folder` and signs nothing, so a server certificate from MakeCertificates does
// not chain to it.
std::string MakeUnrelatedCaPem(const TempDir& folder) { return ReadFile(MakeCa(folder, "unrelated-ca")); }

void HttpsTestServer::MakeCertificates(const std::string& subjectAltName) {
    std::string caFile = MakeCa(folder_, "ca");
    caPem_ = ReadFile(caFile);
    std::string extensions = folder_.Write("server.cnf", std::string(OpensslConfig) +
                                                             "subjectAltName = " + subjectAltName + "\n");
    Run("openssl req -new -config " + extensions + " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes " +
        "-subj '/CN=nimbra test server' -keyout " + folder_.File("server.key") + " -out " +
        folder_.File("server.csr"));
    // -CAcreateserial writes a serial file next to the CA certificate in the same folder.
    Run("openssl x509 -req -in " + folder_.File("server.csr") + " -CA " + caFile + " -CAkey " +
        folder_.File("ca.key") + " -CAcreateserial -days 2 -extfile " + extensions +
        " -extensions server_ext -out " + folder_.File("server.pem"));
}

HttpsTestServer::HttpsTestServer(const Options& options) : tls_(options.tls) {
    // A server that goes away must not end the test process through a write.
    signal(SIGPIPE, SIG_IGN);
    // Answers every request until SetHandler replaces it.
    handler_ = [](const Request&) { return Answer(); };
    // The certificates exist before the fork. A plain server gets the same paths, and the script
    // ignores them.
    if (tls_) MakeCertificates(options.subjectAltName);
    std::string script = folder_.Write("server.py", ServerScript);
    std::string log = folder_.File("server.log");

    // input carries answers from here to the child's stdin; output carries the child's stdout back
    // here.
    int input[2];
    int output[2];
    if (pipe(input) != 0) throw std::runtime_error("pipe failed");
    if (pipe(output) != 0) {
        close(input[0]);
        close(input[1]);
        throw std::runtime_error("pipe failed");
    }
    std::string cert = folder_.File("server.pem");
    std::string key = folder_.File("server.key");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(input[0], STDIN_FILENO);
        dup2(output[1], STDOUT_FILENO);
        int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (logFd >= 0) dup2(logFd, STDERR_FILENO);
        // The child keeps only its stdin and stdout copies. If it also held input[1], its own
        // stdin would never reach end of file.
        for (int fd : {input[0], input[1], output[0], output[1]}) close(fd);
        execl("/usr/bin/python3", "python3", script.c_str(), tls_ ? "tls" : "plain", cert.c_str(), key.c_str(),
              static_cast<char*>(nullptr));
        // _exit skips atexit handlers and the flushing of stdio buffers copied from this process.
        _exit(127);
    }
    pid_ = pid;
    // Closing the child's ends here lets fromServer_ reach end of file once the child exits.
    close(input[0]);
    close(output[1]);
    toServer_ = input[1];
    fromServer_ = output[0];

    std::string pending;
    std::string line;
    // An upper bound: Python starts slowly on a busy machine.
    if (!ReadLine(fromServer_, pending, line, 60000)) {
        Stop();
        throw std::runtime_error("test server did not start: " + ReadFile(log));
    }
    // The script binds port 0, so the first line it prints is the port the system chose.
    port_ = static_cast<uint16_t>(std::stoul(line));
    // `pending` is captured by value, so bytes read past the port line carry over to the reader
    // thread.
    thread_ = std::thread([this, pending]() mutable {
        std::string request;
        // The reader waits without a time-out and ends on end of file, after Stop has killed the
        // child.
        while (ReadLine(fromServer_, pending, request, -1)) {
            Json::Value parsed = ParseJson(request);
            Request entry;
            entry.method = parsed["method"].asString();
            entry.path = parsed["path"].asString();
            entry.body = parsed["body"].asString();
            for (const std::string& name : parsed["headers"].getMemberNames())
                entry.headers[name] = parsed["headers"][name].asString();
            // mutex_ covers requests_, answering_ and the copy of handler_.
            std::lock_guard<std::mutex> guard(mutex_);
            requests_.push_back(entry);
            // A handler that takes its time holds no other request.
            answering_.emplace_back([this, entry, id = parsed["id"], handler = handler_] {
                Reply(id, handler(entry));
            });
        }
    });
}

// The script sends body, then repeated `repeats` times, then tail, with Content-Length the sum of
// their sizes. For example, a 1-byte body, a 2-byte repeated part with 3 repeats and a 1-byte tail
// give 8.
void HttpsTestServer::Reply(const Json::Value& id, const Answer& answer) {
    Json::Value reply;
    reply["id"] = id;
    reply["status"] = answer.status;
    reply["body"] = answer.body;
    reply["headers"] = Json::Value(Json::objectValue);
    for (const auto& [name, value] : answer.headers) reply["headers"][name] = value;
    reply["repeated"] = answer.repeated;
    reply["repeats"] = answer.repeats;
    reply["tail"] = answer.tail;
    // FastWriter ends its text with a newline, and the script reads one answer per line.
    Json::FastWriter writer;
    const std::string text = writer.write(reply);
    // Keeps lines from concurrent answering threads from interleaving, and keeps Stop from closing
    // the descriptor during a write.
    std::lock_guard<std::mutex> guard(writeMutex_);
    if (toServer_ >= 0) {
        // Since SIGPIPE is ignored, a write after the child has gone returns an error instead of
        // ending the process, and that error is dropped.
        ssize_t written = write(toServer_, text.data(), text.size());
        (void)written;
    }
}

HttpsTestServer::~HttpsTestServer() { Stop(); }

void HttpsTestServer::Stop() {
    // pid_ and the descriptors are set to -1 as they are released, so a second Stop does nothing.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (thread_.joinable()) thread_.join();
    // The reader has ended: nothing adds to the list any more.
    for (std::thread& answering : answering_) answering.join();
    answering_.clear();
    std::lock_guard<std::mutex> guard(writeMutex_);
    // The pipes are closed only after every answering thread has ended, so no reply is written to
    // a closed descriptor.
    if (toServer_ >= 0) close(toServer_);
    if (fromServer_ >= 0) close(fromServer_);
    toServer_ = fromServer_ = -1;
}

std::string HttpsTestServer::Url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpsTestServer::SetHandler(Handler handler) {
    // Taken under mutex_ because the reader thread copies handler_ under the same lock.
    std::lock_guard<std::mutex> guard(mutex_);
    handler_ = std::move(handler);
}

std::vector<HttpsTestServer::Request> HttpsTestServer::Requests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    // Returns a copy, so the caller can read it while new requests keep arriving.
    return requests_;
}
