// UnixSocket.h
#pragma once
#include <sys/types.h>
#include <sys/un.h>
#include <string>

namespace Torka::Containers {

// Creates a listening Unix stream socket (non-blocking, close-on-exec) at
// `path` and returns its descriptor; stores the inode of the socket file in
// `inode`. The file only appears once the socket listens (it is bound under a
// temporary name and renamed), so whoever waits for the file can connect at
// once. A stale socket file is replaced; a socket that something still
// listens on, or a file that is not a socket, is an error. Throws
// std::system_error.
int listen_unix(const std::string& path, ino_t& inode);

// Removes `path` when it is still the socket file we made.
void unlink_if_ours(const std::string& path, ino_t inode);

// Fills a sockaddr_un for `path`; false when the path does not fit.
bool unix_address(const std::string& path, struct sockaddr_un& address);

}  // namespace Torka::Containers
