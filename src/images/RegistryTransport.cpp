// The HTTP side of the registry client: the shared connection pools, one request on
// the wire, redirects, the watchdog, and the in-memory and streaming tasks.
#include "images/Registry.h"

#include "base/DockerError.h"
#include "base/Text.h"
#include "base/Threads.h"
#include "base/Time.h"
#include "engine/EngineTls.h"
#include "images/CurlUrl.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace Torka::Containers {

namespace {

std::mutex timeouts_gate;  // over configured_timeouts
Registry::Timeouts configured_timeouts;

// A transfer the watchdog cancelled.
struct RequestCancelled : std::runtime_error {
    RequestCancelled() : std::runtime_error("The request timed out.") {}
};

// A failure of the transport itself (name resolution, connection, TLS, protocol).
struct TransportFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

constexpr int64_t PROGRESS_INTERVAL_US = 250'000;
constexpr size_t MEMORY_READ = 64 * 1024;
// curl hands a download over in pieces of at most this size (its largest buffer).
constexpr size_t DOWNLOAD_READ = 512 * 1024;
// Manifests, indexes, configs and token answers are small; a registry that sends more
// than this into memory is broken or hostile.
constexpr size_t LARGEST_IN_MEMORY = 128 * 1024 * 1024;
constexpr int MOST_REDIRECTS = 50;
constexpr size_t MOST_CONNECTIONS = 64;
constexpr size_t MOST_CONNECTIONS_PER_HOST = 16;
constexpr int64_t IDLE_TIMEOUT_US = 60'000'000;

// One of the two process-wide connection pools: `direct` never uses a proxy (loopback
// registries), the other follows the system's proxy settings. curl can't share one
// connection cache between threads, so the pool keeps idle easy handles instead: each
// holds its live connections, is used by one request at a time, and goes back to the
// pool afterwards, so the many blob requests of one pull reuse a connection. DNS answers
// and TLS sessions are shared by all handles through the curl share.
struct Session {
    explicit Session(bool direct) : direct(direct) {
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Session::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Session::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Session*>(user)->locks[static_cast<size_t>(data) % LOCK_COUNT].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Session*>(user)->locks[static_cast<size_t>(data) % LOCK_COUNT].unlock();
    }

    // Waits for a free connection slot (64 in all, 16 per host) and hands out a handle,
    // preferably one that last talked to `host`.
    CURL* acquire(const std::string& host) {
        std::vector<CURL*> expired;
        CURL* easy = nullptr;
        {
            std::unique_lock hold(slots_gate);
            slot_freed.wait(hold, [&] {
                return total < MOST_CONNECTIONS && per_host[host] < MOST_CONNECTIONS_PER_HOST;
            });
            total++;
            per_host[host]++;
            expired = prune();
            for (auto it = idle.rbegin(); it != idle.rend(); ++it)
                if (it->host == host) {
                    easy = it->easy;
                    idle.erase(std::next(it).base());
                    break;
                }
        }
        for (CURL* old : expired) curl_easy_cleanup(old);
        // A handle from the pool was reset when it came back; it keeps its live connections.
        return easy ? easy : curl_easy_init();
    }

    void release(const std::string& host, CURL* easy) {
        std::vector<CURL*> expired;
        {
            std::lock_guard hold(slots_gate);
            total--;
            if (--per_host[host] == 0) per_host.erase(host);
            if (easy) idle.push_back({easy, host, monotonic_us()});
            expired = prune();
        }
        slot_freed.notify_all();
        for (CURL* old : expired) curl_easy_cleanup(old);
    }

    static constexpr size_t LOCK_COUNT = CURL_LOCK_DATA_LAST + 1;
    const bool direct;
    CURLSH* share = nullptr;
    std::mutex locks[LOCK_COUNT];  // one per kind of shared data, as curl asks

private:
    struct IdleHandle {
        CURL* easy;
        std::string host;
        int64_t since;
    };

    // Takes out the handles idle for more than 60 seconds, and the oldest ones beyond 64.
    // Called under slots_gate; the caller cleans them up after letting go of it.
    std::vector<CURL*> prune() {
        std::vector<CURL*> expired;
        int64_t oldest_kept = monotonic_us() - IDLE_TIMEOUT_US;
        while (!idle.empty() && (idle.front().since < oldest_kept || idle.size() > MOST_CONNECTIONS)) {
            expired.push_back(idle.front().easy);
            idle.erase(idle.begin());
        }
        return expired;
    }

    std::mutex slots_gate;  // over total, per_host and idle
    std::condition_variable slot_freed;
    size_t total = 0;
    std::map<std::string, size_t> per_host;
    std::vector<IdleHandle> idle;  // oldest first
};

std::mutex clients_gate;  // serialises the creation of the two sessions
Session* direct_client = nullptr;
Session* proxied_client = nullptr;

// Sessions live for the whole process: requests may still be running on detached
// threads while the process exits.
Session& make_client(bool direct) {
    std::lock_guard hold(clients_gate);
    static std::once_flag initialised;
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    Session*& client = direct ? direct_client : proxied_client;
    if (!client) client = new Session(direct);
    return *client;
}

// A parsed web address: scheme, host (bracketed for IPv6) and the whole text.
struct WebAddress {
    std::string scheme;
    std::string host;
    std::string port;  // empty when the address names none
    std::string url;
};

// `text` resolved against `base` when given; none unless it is an http or https address
// with a host.
std::optional<WebAddress> parse_web_address(const std::string& text, const std::string* base = nullptr) {
    CurlUrl url;
    if (base && url.set(*base) != CURLUE_OK) return std::nullopt;
    if (url.set(text) != CURLUE_OK) return std::nullopt;
    WebAddress address;
    address.scheme = lowercase(url.part(CURLUPART_SCHEME).value_or(""));
    address.host = url.part(CURLUPART_HOST).value_or("");
    address.port = url.part(CURLUPART_PORT).value_or("");
    address.url = url.part(CURLUPART_URL).value_or("");
    if ((address.scheme != "http" && address.scheme != "https") || address.host.empty() || address.url.empty())
        return std::nullopt;
    return address;
}

Session& client_for(const WebAddress& address) {
    std::string host = address.host;
    if (host.find(':') != std::string::npos && !host.starts_with("[")) host = "[" + host + "]";
    return make_client(Registry::is_loopback(host));
}

bool is_redirect(int status) {
    return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string with_registry(const std::string& registry, const std::string& detail) {
    return "The registry " + registry + " can't be reached: " + detail;
}

}  // namespace

void Registry::set_timeouts(const Timeouts& timeouts) {
    std::lock_guard hold(timeouts_gate);
    configured_timeouts = timeouts;
}

Registry::Timeouts Registry::timeouts() {
    std::lock_guard hold(timeouts_gate);
    return configured_timeouts;
}

// ---- Watch -------------------------------------------------------------------------

Registry::Watch::Watch(int64_t timeout_us, std::function<bool()> should_stop)
    : deadline(monotonic_us() + timeout_us), should_stop(std::move(should_stop)) {
    thread = named_thread("Registry watch", [this] { run(); });
}

Registry::Watch::~Watch() { finish(); }

void Registry::Watch::run() {
    std::unique_lock hold(gate);
    int64_t next_check = monotonic_us() + PROGRESS_INTERVAL_US;
    while (true) {
        if (finished) return;
        int64_t now = monotonic_us();
        if (now >= deadline) break;
        if (should_stop && now >= next_check) {
            hold.unlock();
            bool stop = should_stop();
            hold.lock();
            next_check = monotonic_us() + PROGRESS_INTERVAL_US;
            if (stop) {
                stopped.store(1);
                break;
            }
            continue;
        }
        int64_t until = should_stop ? std::min(next_check, deadline) : deadline;
        changed.wait_for(hold, std::chrono::microseconds(until - now));
    }
    if (!finished) cancellable.store(true);
}

void Registry::Watch::extend(int64_t timeout_us) {
    std::lock_guard hold(gate);
    deadline = monotonic_us() + timeout_us;
}

void Registry::Watch::finish() {
    {
        std::lock_guard hold(gate);
        finished = true;
    }
    changed.notify_all();
    if (thread.joinable()) thread.join();
}

// ---- One request on the wire -------------------------------------------------------

// Where the body of an answer goes. begin() sees the status and headers before the
// first byte (or at the end, for an answer without a body).
struct Registry::Sink {
    virtual ~Sink() = default;
    virtual void begin(int, const Headers&) {}
    virtual void write(const char* data, size_t size) = 0;
};

namespace {

// One exchange with the server, carried out by curl on the calling thread.
class Exchange {
public:
    Exchange(const Registry::Request& request, const WebAddress& address, Registry::Watch& watch,
             Registry::Sink& sink, size_t buffer_size)
        : request(request), address(address), watch(watch), sink(sink), buffer_size(buffer_size) {}

    // Returns the status and headers; the body went to the sink. Throws
    // RequestCancelled, TransportFailure, or what the sink threw.
    std::pair<int, Registry::Headers> run() {
        Session& session = client_for(address);
        std::string slot_host = address.host + ":" + address.port;
        CURL* curl = session.acquire(slot_host);
        // The handle goes back to the pool with its connections whatever happens.
        struct Slot {
            Session& session;
            const std::string& host;
            CURL* easy;
            ~Slot() {
                // Nothing of this request (buffers, callbacks, header lists) stays set.
                if (easy) curl_easy_reset(easy);
                session.release(host, easy);
            }
        } slot{session, slot_host, curl};
        if (!curl) throw TransportFailure("curl can't start a request");
        char error_text[CURL_ERROR_SIZE] = "";

        curl_easy_setopt(curl, CURLOPT_URL, address.url.c_str());
        curl_easy_setopt(curl, CURLOPT_SHARE, session.share);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, Registry::USER_AGENT);
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, 60L);
        curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 4L);
        curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(buffer_size));
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
        if (session.direct) curl_easy_setopt(curl, CURLOPT_PROXY, "");
        if (auto bundle = EngineTls::database()) curl_easy_setopt(curl, CURLOPT_CAINFO, bundle->c_str());

        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Exchange::on_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);

        // Headers curl would add by itself are removed ("Name:" with nothing after it):
        // no Accept unless asked, no Expect, no form content type.
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
        auto add_header = [&](const std::string& line) {
            headers.reset(curl_slist_append(headers.release(), line.c_str()));
        };
        add_header(request.accept ? "Accept: " + *request.accept : "Accept:");
        if (request.authorization) add_header("Authorization: " + *request.authorization);
        add_header("Expect:");

        std::unique_ptr<FILE, decltype(&fclose)> body_file(nullptr, &fclose);
        const std::string& method = request.method;
        bool sends_body = request.body || method == "POST" || method == "PUT";
        if (method == "HEAD") {
            curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        } else if (sends_body) {
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
            const Registry::Body* body = request.body;
            if (body && body->path()) {
                body_file.reset(std::fopen(body->path()->c_str(), "rbe"));
                if (!body_file) throw std::system_error(errno, std::generic_category(), *body->path());
                struct stat info;
                if (::fstat(fileno(body_file.get()), &info) != 0)
                    throw std::system_error(errno, std::generic_category(), *body->path());
                curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(info.st_size));
                // curl's default read function is fread on this FILE.
                curl_easy_setopt(curl, CURLOPT_READDATA, body_file.get());
            } else {
                const std::string& bytes = body ? body->bytes() : empty;
                curl_easy_setopt(curl, CURLOPT_POSTFIELDS, bytes.data());
                curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
            }
            add_header(body ? "Content-Type: " + body->content_type() : "Content-Type:");
        } else if (method != "GET") {
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

        CURLcode code = curl_easy_perform(curl);
        if (failure) std::rethrow_exception(failure);
        if (code != CURLE_OK) {
            if (watch.is_cancelled()) throw RequestCancelled();
            throw TransportFailure(error_text[0] ? error_text : curl_easy_strerror(code));
        }
        if (!began) {
            long status = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            if (status > 0) this->status = static_cast<int>(status);
            start_body();
            if (failure) std::rethrow_exception(failure);
        }
        return {status, received_headers};
    }

private:
    void start_body() {
        began = true;
        try {
            sink.begin(status, received_headers);
        } catch (...) {
            failure = std::current_exception();
        }
    }

    static size_t on_header(char* data, size_t, size_t count, void* user) {
        auto* self = static_cast<Exchange*>(user);
        std::string_view line(data, count);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            // A new response (after an interim 1xx one): its headers replace the old.
            self->received_headers.clear();
            auto space = line.find(' ');
            self->status = space == std::string_view::npos
                               ? 0
                               : static_cast<int>(leading_integer(line.substr(space + 1)));
            return count;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' || line.front() == '\t')
            return count;
        self->received_headers.emplace_back(std::string(line.substr(0, colon)), strip(line.substr(colon + 1)));
        return count;
    }

    static size_t on_body(char* data, size_t, size_t count, void* user) {
        auto* self = static_cast<Exchange*>(user);
        if (!self->began) self->start_body();
        if (self->failure) return 0;
        try {
            self->sink.write(data, count);
        } catch (...) {
            self->failure = std::current_exception();
            return 0;
        }
        return count;
    }

    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<Exchange*>(user)->watch.is_cancelled() ? 1 : 0;
    }

    const Registry::Request& request;
    const WebAddress& address;
    Registry::Watch& watch;
    Registry::Sink& sink;
    size_t buffer_size;
    const std::string empty;

    int status = 0;
    Registry::Headers received_headers;
    bool began = false;
    std::exception_ptr failure;
};

// Catches the body of a redirect answer (kept in case the redirect is not followed)
// and hands every other answer's body to the caller's sink.
class HopSink : public Registry::Sink {
public:
    HopSink(Registry::Sink& target, Registry::Watch& watch) : target(target), watch(watch) {}
    void begin(int status, const Registry::Headers& headers) override {
        redirecting = is_redirect(status);
        if (!redirecting) target.begin(status, headers);
    }
    void write(const char* data, size_t size) override {
        if (!redirecting) return target.write(data, size);
        watch.extend(Registry::timeouts().stall_us);
        if (kept.size() + size > LARGEST_IN_MEMORY) throw TransportFailure("The answer is too large.");
        kept.append(data, size);
    }
    Registry::Sink& target;
    Registry::Watch& watch;
    bool redirecting = false;
    std::string kept;
};

// An in-memory body; each read moves the watchdog's deadline on.
class MemorySink : public Registry::Sink {
public:
    explicit MemorySink(Registry::Watch& watch) : watch(watch) {}
    void write(const char* bytes, size_t size) override {
        watch.extend(Registry::timeouts().stall_us);
        if (data.size() + size > LARGEST_IN_MEMORY) throw TransportFailure("The answer is too large.");
        data.append(bytes, size);
    }
    Registry::Watch& watch;
    std::string data;
};

// A download: a 2xx body goes to `path` as it arrives (each piece written whole and
// hashed); the body of any other answer is dropped.
class FileSink : public Registry::Sink {
public:
    FileSink(Registry::Watch& watch, std::string path, const Registry::OnBytesFunc& on_bytes)
        : watch(watch), path(std::move(path)), on_bytes(on_bytes), started(monotonic_us()), last_report(started) {}
    ~FileSink() override {
        if (fd >= 0) ::close(fd);
        if (hash) EVP_MD_CTX_free(hash);
    }

    void begin(int status, const Registry::Headers&) override {
        if (status < 200 || status > 299) return;
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
        hash = EVP_MD_CTX_new();
        if (!hash || EVP_DigestInit_ex(hash, EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 is not available");
    }

    void write(const char* data, size_t size) override {
        auto limits = Registry::timeouts();
        if (monotonic_us() - started > limits.download_us) throw RequestCancelled();
        watch.extend(limits.stall_us);
        if (fd < 0) return;
        size_t written = 0;
        while (written < size) {
            ssize_t done = ::write(fd, data + written, size - written);
            if (done < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), path);
            }
            written += static_cast<size_t>(done);
        }
        EVP_DigestUpdate(hash, data, size);
        total += static_cast<int64_t>(size);
        int64_t now = monotonic_us();
        if (on_bytes && now - last_report >= PROGRESS_INTERVAL_US) {
            last_report = now;
            on_bytes(total);
        }
    }

    // Syncs and closes the file; the hex digest of what was written, or none for an
    // answer that wasn't 2xx. The bytes reach the disk before the file gets its blob name
    // (and long before a record names it), so a power loss can't leave a named empty layer.
    std::optional<std::string> finish() {
        if (fd < 0) return std::nullopt;
        int closing = fd;
        fd = -1;
        if (::fsync(closing) != 0) {
            int error = errno;
            ::close(closing);
            throw std::system_error(error, std::generic_category(), path);
        }
        if (::close(closing) != 0) throw std::system_error(errno, std::generic_category(), path);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(hash, digest, &length);
        return hex_lower(std::string_view(reinterpret_cast<char*>(digest), length));
    }

private:
    Registry::Watch& watch;
    std::string path;
    const Registry::OnBytesFunc& on_bytes;
    int64_t started;
    int64_t last_report;
    int fd = -1;
    EVP_MD_CTX* hash = nullptr;
    int64_t total = 0;
};

}  // namespace

// ---- Redirects ---------------------------------------------------------------------

std::optional<Registry::Request> Registry::redirect_request(const Request& request, int status,
                                                            const std::optional<std::string>& location) {
    if (!is_redirect(status) || !location) return std::nullopt;
    auto target = parse_web_address(*location, &request.address);
    if (!target) return std::nullopt;
    auto origin = parse_web_address(request.address);
    if (origin && origin->scheme == "https" && target->scheme != "https") return std::nullopt;

    Request next;
    next.address = target->url;
    next.accept = request.accept;
    next.method = request.method;
    next.body = request.body;
    bool to_get = false;
    if (status == 300 || status == 301 || status == 302) to_get = request.method == "POST";
    else if (status == 303) to_get = request.method != "GET" && request.method != "HEAD";
    if (to_get) {
        next.method = "GET";
        next.body = nullptr;
    }
    return next;
}

Registry::Answer Registry::open(const Request& first, Watch& watch, Sink& sink) {
    Request request = first;
    for (int redirects = 0;; redirects++) {
        auto address = parse_web_address(request.address);
        if (!address) throw TransportFailure(request.address + " isn't an address.");
        HopSink hop(sink, watch);
        size_t buffer = dynamic_cast<FileSink*>(&sink) ? DOWNLOAD_READ : MEMORY_READ;
        auto [status, headers] = Exchange(request, *address, watch, hop, buffer).run();

        Answer answer;
        answer.status_code = status;
        answer.headers = std::move(headers);
        if (!hop.redirecting) return answer;
        answer.data = std::move(hop.kept);
        if (redirects >= MOST_REDIRECTS) return answer;
        auto next = redirect_request(request, status, answer.value("Location"));
        if (!next) return answer;
        request = std::move(*next);
    }
}

// ---- The two ways of carrying out a request ----------------------------------------

Registry::Answer Registry::data_task(const Request& request) {
    auto limits = timeouts();
    Watch watch(request.body ? limits.upload_us : limits.stall_us);
    try {
        MemorySink sink(watch);
        Answer answer = open(request, watch, sink);
        if (answer.data.empty()) answer.data = std::move(sink.data);
        watch.finish();
        return answer;
    } catch (const DockerError&) {
        watch.finish();
        throw;
    } catch (const RequestCancelled& error) {
        watch.finish();
        throw DockerError(500, with_registry(name_.registry(), error.what()));
    } catch (const std::exception& error) {
        watch.finish();
        if (watch.is_cancelled()) throw DockerError(500, with_registry(name_.registry(), "The request timed out."));
        throw DockerError(500, with_registry(name_.registry(), error.what()));
    }
}

Registry::Answer Registry::download_task(const Request& request, const std::string& temporary,
                                         const OnBytesFunc& on_bytes, const StopFunc& stop) {
    auto limits = timeouts();
    Watch watch(limits.stall_us, stop ? std::function<bool()>(stop) : std::function<bool()>());
    auto stopped_error = [&] {
        std::string segment = request.address;
        auto query = segment.find_first_of("?#");
        if (query != std::string::npos) segment.erase(query);
        auto slash = segment.rfind('/');
        segment = slash == std::string::npos ? segment : segment.substr(slash + 1);
        std::string blob = uri_unescape(segment).value_or(segment);
        return DockerError(499, "The download of " + (blob.empty() ? std::string("a layer") : blob) + " was stopped.");
    };
    try {
        FileSink sink(watch, temporary, on_bytes);
        Answer answer = open(request, watch, sink);
        if (answer.status_code < 200 || answer.status_code > 299) {
            watch.finish();
            return answer;
        }
        auto digest = sink.finish();
        watch.finish();
        if (watch.is_stopped()) throw stopped_error();
        if (digest) {
            answer.file = temporary;
            answer.digest = *digest;
        }
        return answer;
    } catch (const DockerError&) {
        watch.finish();
        ::unlink(temporary.c_str());
        throw;
    } catch (const std::exception& error) {
        watch.finish();
        ::unlink(temporary.c_str());
        if (watch.is_stopped()) throw stopped_error();
        if (watch.is_cancelled() || dynamic_cast<const RequestCancelled*>(&error))
            throw DockerError(500, with_registry(name_.registry(), "The request timed out."));
        throw DockerError(500, with_registry(name_.registry(), error.what()));
    }
}

}  // namespace Torka::Containers
