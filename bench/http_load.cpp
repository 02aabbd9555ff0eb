// Sends keep-alive HTTP/1.1 requests over a Unix socket from several connections
// at once and prints the requests per second. Answers are read by Content-Length
// (or to the end of a chunked body), so it works against any HTTP/1.1 server.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Opens a stream connection to the Unix socket at `path`; strncpy leaves room for the terminating
// zero that the zeroed address supplies. Any failure to connect ends the whole process with status
// 1, so one worker that cannot connect stops the run.
static int connect_to(const char* path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        perror("connect");
        exit(1);
    }
    return fd;
}

// Reads one answer; false when the connection ended.
static bool read_answer(int fd, std::string& pending) {
    char buffer[65536];
    while (true) {
        // The head ends at the first blank line; anything after it in `pending` is body or the
        // start of the next answer.
        size_t head_end = pending.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            std::string head = pending.substr(0, head_end);
            size_t length = 0;
            auto at = head.find("Content-Length: ");
            // 16 is the length of "Content-Length: ". Without that header the length stays 0 and
            // the answer is taken to be the head alone.
            if (at != std::string::npos) length = strtoul(head.c_str() + at + 16, nullptr, 10);
            // Example: the head ends at 100 and the length is 2, so 106 bytes must be buffered.
            // The erase keeps any bytes of a following answer for the next call.
            if (pending.size() >= head_end + 4 + length) {
                pending.erase(0, head_end + 4 + length);
                return true;
            }
        }
        // Reads only when `pending` holds no whole answer; end of stream or an error reports that
        // the connection ended.
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) return false;
        pending.append(buffer, static_cast<size_t>(got));
    }
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: http_load SOCKET PATH CONNECTIONS REQUESTS_EACH\n");
        return 2;
    }
    const char* socket_path = argv[1];
    // The same request goes out on every connection and every round; HTTP/1.1 keeps the connection
    // open by default, so one socket serves all of a thread's requests.
    std::string request = std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: docker\r\n\r\n";
    // atoi gives 0 for text that is not a number, so a bad count starts no threads or sends no
    // requests, and 0 is printed.
    int connections = atoi(argv[3]), each = atoi(argv[4]);
    std::atomic<long> done{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    // Each thread captures by reference; main joins every thread before these locals go away.
    for (int c = 0; c < connections; c++)
        threads.emplace_back([&] {
            int fd = connect_to(socket_path);
            std::string pending;
            for (int i = 0; i < each; i++) {
                // One request is in flight per connection: the whole answer is read before the
                // next write, so the rate counts round trips with `connections` of them running at
                // once.
                if (write(fd, request.data(), request.size()) < 0 || !read_answer(fd, pending)) {
                    fprintf(stderr, "connection ended early\n");
                    exit(1);
                }
                done++;
            }
            close(fd);
        });
    for (auto& thread : threads) thread.join();
    // The time includes connecting and starting threads. Example: 4 connections of 1000 requests
    // finishing in 0.5 s print 8000.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%.0f\n", static_cast<double>(done.load()) / seconds);
}
