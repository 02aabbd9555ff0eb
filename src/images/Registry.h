#pragma once
#include "base/JsonData.h"
#include "images/ImageName.h"
#include "images/RegistryAuth.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace Torka::Containers {

class HttpConnection;

// A client of the OCI distribution API (/v2/) for one repository of one registry.
// It fetches manifests and indexes, small blobs into memory and layers into files
// (hashed while they stream), checks for and uploads blobs and puts manifests. On a
// 401 it signs in by itself (Basic or Bearer token challenges) and keeps what it
// earned for the rest of the operation; it follows redirects by its own rules; a
// watchdog thread cancels any transfer that stalls. Every status it does not accept
// becomes a DockerError worded as Docker clients expect.
//
// One object serves one operation (a pull, a push, a login check) on one thread.
// The HTTP connections below are shared by all objects of the process.
//
//   Registry registry(ImageName("busybox"), RegistryAuth::from_header(header));
//   auto top = registry.get_manifest("latest");
//   registry.download(layer_digest, blob_path, on_bytes, stop);
class Registry {
public:
    // Every manifest media type, sent as the Accept value of manifest requests: a
    // registry converts or rewrites documents when any of them is missing.
    static constexpr const char* MANIFEST_ACCEPT =
        "application/vnd.oci.image.index.v1+json, application/vnd.docker.distribution.manifest.list.v2+json, "
        "application/vnd.oci.image.manifest.v1+json, application/vnd.docker.distribution.manifest.v2+json";
    static constexpr const char* USER_AGENT = "Torka/29.0.0-torka";

    using Headers = std::vector<std::pair<std::string, std::string>>;

    // A manifest or index exactly as received.
    struct Manifest {
        Json json;               // the parsed object
        std::string digest;      // "sha256:" + the SHA-256 of `data` (never a header's claim)
        std::string media_type;  // Content-Type, else empty
        int32_t size = 0;        // bytes of `data`
        std::string data;
    };

    // The outcome of one request.
    struct Answer {
        int status_code = 0;
        Headers headers;
        std::string data;                 // the body, for in-memory requests
        std::optional<std::string> file;  // where the body went, for downloads
        std::string digest;               // lower-case hex SHA-256 of the downloaded body
        // A header's value (names compared without case; repeated headers joined by ", ").
        std::optional<std::string> value(std::string_view name) const;
    };

    // A request body: bytes in memory or a whole file.
    class Body {
    public:
        static Body from_data(std::string content_type, std::string data);
        static Body from_file(std::string content_type, std::string path);
        const std::string& content_type() const { return content_type_; }
        const std::string& bytes() const { return bytes_; }
        const std::optional<std::string>& path() const { return path_; }

    private:
        std::string content_type_;
        std::string bytes_;
        std::optional<std::string> path_;
    };

    // One request as it goes on the wire. Redirects are never followed by the
    // transport: `open` follows them by this class's rules.
    struct Request {
        std::string method;
        std::string address;
        std::optional<std::string> accept;
        std::optional<std::string> authorization;
        const Body* body = nullptr;
    };

    // The watchdog of one request: cancels it when `deadline` passes, or when
    // `should_stop` (asked every 250 ms) says the caller gave up. Its thread is named
    // "Registry watch". finish() must be called once the request is over (the
    // destructor does it too).
    class Watch {
    public:
        Watch(int64_t timeout_us, std::function<bool()> should_stop = {});
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

        void extend(int64_t timeout_us);  // deadline = now + timeout
        void finish();
        bool is_stopped() const { return stopped.load() != 0; }
        // Set when the watch fired: the transfer polls it and aborts.
        bool is_cancelled() const { return cancellable.load(); }

    private:
        void run();

        std::mutex gate;  // over deadline and finished
        std::condition_variable changed;
        int64_t deadline;
        bool finished = false;
        std::atomic<int> stopped{0};
        std::atomic<bool> cancellable{false};
        std::function<bool()> should_stop;
        std::thread thread;
    };

    // Where the body of an answer goes (the transport defines the kinds).
    struct Sink;

    using PerformFunc = std::function<Answer(const Request&)>;
    using OnBytesFunc = std::function<void(int64_t received)>;
    using StopFunc = std::function<bool()>;

    // Picks the base address: plain HTTP for loopback registries, HTTPS otherwise;
    // for the default registry the mirror in TORKA_DOCKERHUB_MIRROR (plain HTTP) when
    // set and `push` is false.
    Registry(ImageName name, RegistryAuth auth, bool push = false);

    const ImageName& name() const { return name_; }
    const RegistryAuth& auth() const { return auth_; }
    const std::string& base_address() const { return base_address_; }

    // GET `path` (relative to the repository) into memory.
    Answer fetch(const std::string& path, std::optional<std::string> accept);
    // GET "manifests/" + reference with every manifest type accepted. A reference that
    // is a digest is verified against the bytes.
    Manifest get_manifest(const std::string& reference);
    // GET "blobs/" + digest into memory, verified. For config blobs (small).
    std::string blob(const std::string& digest);
    // GET "blobs/" + digest streamed into a hidden ".part" file beside `target`,
    // hashed on the way; only bytes that match `digest` reach `target`. `on_bytes`
    // reports the bytes received (at most every 250 ms); `stop` returning true ends
    // the download with 499. Nothing but `target` remains afterwards.
    void download(const std::string& digest, const std::string& target, OnBytesFunc on_bytes = {},
                  StopFunc stop = {});
    // HEAD "blobs/" + digest: true on 200, false on 404.
    bool has_blob(const std::string& digest);
    // One PUT of the whole file to `address`, an upload the registry opened (by mount()),
    // or without it to a new upload (POST "blobs/uploads/" first).
    void upload(const std::string& digest, const std::string& file,
                const std::optional<std::string>& address = std::nullopt);
    // Asks the registry to mount the blob from another of its repositories (POST
    // "blobs/uploads/?mount=&from="): none when it did; otherwise it opened an ordinary
    // upload, whose address is returned for upload().
    std::optional<std::string> mount(const std::string& digest, const std::string& from_repository);
    // PUT "manifests/" + reference; the digest of `data`.
    std::string put_manifest(const std::string& data, const std::string& media_type, const std::string& reference);
    // GET "manifests/latest", only to prove the credentials.
    void login();

    // The core request loop: one attempt, a sign-in and one more attempt on a 401
    // with a challenge, then the status check. `url` replaces the repository address
    // of `path`; statuses in `allow` are handed back instead of becoming errors.
    Answer send(const std::string& path, const PerformFunc& perform, const std::string& method,
                std::optional<std::string> accept = std::nullopt, std::optional<std::string> url = std::nullopt,
                const std::set<int>& allow = {}, const Body* body = nullptr);

    // The in-memory and the streaming ways of carrying out one request.
    Answer data_task(const Request& request);
    Answer download_task(const Request& request, const std::string& temporary, const OnBytesFunc& on_bytes,
                         const StopFunc& stop);

    // localhost, 127.x.y.z or ::1, with or without a port: reached over plain HTTP
    // and never through a proxy.
    static bool is_loopback(std::string_view registry);
    // Whether a token request to `realm` may carry the user's credentials, for a
    // registry at `base_address`: only over https, or to the registry's own host.
    static bool realm_may_see_credentials(const std::string& realm, const std::string& base_address);
    // The name="value" pairs of a WWW-Authenticate challenge.
    static std::map<std::string, std::string> challenge_parameters(std::string_view challenge);
    // The request that a redirect answer leads to, or none when it is not followed
    // (no usable Location, or from https to another scheme). Never carries Authorization.
    static std::optional<Request> redirect_request(const Request& request, int status,
                                                   const std::optional<std::string>& location);

    // POST /auth (`docker login`): probes the registry named by "serveraddress" with
    // "username" and "password" from `options`. The JSON answer for status 200, or a
    // DockerError 401 "Get \"https://%s/v2/\": unauthorized: incorrect username or password".
    static Json authenticate(const Json& options);
    // The same, answered on `connection` (200 with the JSON); errors propagate to the router.
    static void authenticate(const Json& options, HttpConnection& connection);

    // The watchdog's limits: how long a request may wait for its first byte and then
    // between two reads, how long an upload may take before its answer, and how long a
    // whole download may take. Fixed for the engine; tests shorten them.
    struct Timeouts {
        int64_t stall_us = 60'000'000;
        int64_t upload_us = 3'600'000'000;
        int64_t download_us = 3'600'000'000;
    };
    static void set_timeouts(const Timeouts& timeouts);
    static Timeouts timeouts();

private:
    void sign_in(const std::string& challenge);
    [[noreturn]] void fail_for_status(int status, bool pulling) const;
    // The upload address in the Location of an answer that opened an upload.
    std::string upload_address(const Answer& started) const;
    // Sends the request and follows redirects; `sink` receives the final answer's body.
    Answer open(const Request& request, Watch& watch, Sink& sink);

    ImageName name_;
    RegistryAuth auth_;
    std::string base_address_;
    std::optional<std::string> authorization;  // earned by a sign-in, sent with every later request
};

}  // namespace Torka::Containers
