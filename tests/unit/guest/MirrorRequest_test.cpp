/*
 * mirror_request takes a client's HTTP request head and returns the head to pass on, or an empty
 * string to refuse it. Registry reads under /v2/ pass unchanged except that their Connection
 * header becomes close.
 */
#include "RegistryMirror.h"

#include <gtest/gtest.h>

using namespace Torka::Containers;

namespace {

TEST(MirrorRequest, PassesRegistryReadsAndClosesAfterEach) {
    std::string head =
        "HEAD /v2/library/busybox/manifests/latest?ns=docker.io HTTP/1.1\r\nHost: 127.0.0.1:1236\r\n"
        "Accept: application/vnd.oci.image.index.v1+json\r\nConnection: keep-alive\r\n\r\n";
    EXPECT_EQ(mirror_request(head),
              "HEAD /v2/library/busybox/manifests/latest?ns=docker.io HTTP/1.1\r\nHost: 127.0.0.1:1236\r\n"
              "Accept: application/vnd.oci.image.index.v1+json\r\nConnection: close\r\n\r\n");
    EXPECT_NE(mirror_request("GET /v2/ HTTP/1.1\r\nContent-Length: 0\r\n\r\n"), "");
}

TEST(MirrorRequest, RefusesWhatIsNoMirrorRead) {
    // The engine's API answers these on the same port: a --network host container must not
    // reach them through the mirror.
    const char* refused[] = {
        "POST /v2/x/blobs/uploads/ HTTP/1.1\r\n\r\n",
        "GET /containers/json HTTP/1.1\r\n\r\n",
        "GET /v1.43/containers/json HTTP/1.1\r\n\r\n",
        "POST /v1.43/containers/create HTTP/1.1\r\nContent-Length: 10\r\n\r\n",
        "GET /v2/../containers/json HTTP/1.1\r\n\r\n",
        "GET /v2/x HTTP/1.1\r\nContent-Length: 5\r\n\r\n",
        "GET /v2/x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
        "GET /v2/x HTTP/1.1\r\nUpgrade: h2c\r\nContent-Length: 1\r\n\r\n",
        "GET /v2/x\x01 HTTP/1.1\r\n\r\n",
        "GET /v2/x HTTP/1.1\r\n",  // no end of the head
        "",
    };
    // Refused: a POST even under /v2/, paths outside /v2/ or climbing out with "..", any body, a
    // control byte in the target, a head without its blank line, and nothing at all.
    for (const char* head : refused) EXPECT_EQ(mirror_request(head), "") << head;
}

}  // namespace
