// The floor for the API benchmark: the least an HTTP/1.1 server on a Unix socket
// can do per request (one read, one fixed answer, one write), one thread per connection.
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: minimal_responder SOCKET\n");
        return 2;
    }
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
    // Removes a socket file left by an earlier run, which would otherwise make bind fail.
    unlink(argv[1]);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 64) != 0) {
        perror("listen");
        return 1;
    }
    // Content-Length 2 matches the two body bytes "OK".
    static const std::string answer =
        "HTTP/1.1 200 OK\r\nApi-Version: 1.52\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\nOK";
    while (true) {
        int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept is simply tried again.
        if (client < 0) continue;
        // Each client gets a detached thread that owns its descriptor and closes it once the peer
        // ends or a read fails.
        std::thread([client] {
            char buffer[65536];
            std::string pending;
            while (true) {
                ssize_t got = read(client, buffer, sizeof buffer);
                if (got <= 0) break;
                pending.append(buffer, static_cast<size_t>(got));
                size_t end;
                // One fixed answer per blank line found, whatever the request says, so several
                // requests arriving in one read each get an answer; request bodies are not
                // measured.
                while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
                    pending.erase(0, end + 4);
                    if (write(client, answer.data(), answer.size()) < 0) break;
                }
            }
            close(client);
        }).detach();
    }
}
