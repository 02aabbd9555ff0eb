// ShellRequest.cpp
#include "AgentRequests.h"
#include "Fd.h"
#include "Log.h"
#include "Processes.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace Torka::Containers {

void answer_shell(int fd, const std::string& command) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        write_all(fd, failure_answer("vagent: pipe: " + error_text(errno), 126));
        return;
    }
    UniqueFd output(pipe_fds[0]);
    UniqueFd output_end(pipe_fds[1]);

    ChildSpec spec;
    spec.argv = {"/bin/sh", "-c", command};
    spec.stdout_fd = output_end.get();
    spec.stderr_fd = output_end.get();
    std::string error;
    auto child = spawn(spec, error);
    output_end.reset();
    if (!child) {
        write_all(fd, failure_answer("vagent: " + error, 126));
        return;
    }
    set_nonblocking(output.get(), true);

    // Output goes out as it comes, so long commands report progress. After
    // the shell ended only what is already in the pipe is sent: a background
    // job that kept the pipe open must not hold the answer back.
    std::string buffer(65536, '\0');
    bool peer_gone = false;
    bool ended = false;
    while (!ended) {
        struct pollfd fds[2] = {{output ? output.get() : -1, POLLIN, 0}, {child->exit_fd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) ended = true;
        while (output) {
            long n = read_some(output.get(), buffer.data(), buffer.size());
            if (n <= 0) {
                if (n == 0 || errno != EAGAIN) output.reset();
                break;
            }
            if (!peer_gone && !write_all(fd, std::string_view(buffer.data(), n))) {
                // Nobody reads any more: the command gets SIGPIPE on its next
                // write, as it would writing into a closed pipe anywhere.
                peer_gone = true;
                output.reset();
            }
            if (!ended) break;  // back to poll, so the exit is noticed
        }
    }
    int status = exit_status_of(child->wait());
    if (!peer_gone) write_all(fd, exit_marker(status));
}

}  // namespace Torka::Containers
