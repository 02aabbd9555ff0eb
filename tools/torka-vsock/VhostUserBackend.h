// VhostUserBackend.h
#pragma once
#include "EventLoop.h"
#include "GuestMemory.h"
#include "Virtqueue.h"
#include "VsockDevice.h"

#include <sys/types.h>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Torka::Containers {

// Numbers of the vhost-user protocol that this back-end speaks.
namespace VhostUser {
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kFlagReply = 1u << 2;
inline constexpr uint32_t kFlagNeedReply = 1u << 3;

inline constexpr uint32_t kGetFeatures = 1;
inline constexpr uint32_t kSetFeatures = 2;
inline constexpr uint32_t kSetOwner = 3;
inline constexpr uint32_t kResetOwner = 4;
inline constexpr uint32_t kSetMemTable = 5;
inline constexpr uint32_t kSetLogBase = 6;
inline constexpr uint32_t kSetLogFd = 7;
inline constexpr uint32_t kSetVringNum = 8;
inline constexpr uint32_t kSetVringAddr = 9;
inline constexpr uint32_t kSetVringBase = 10;
inline constexpr uint32_t kGetVringBase = 11;
inline constexpr uint32_t kSetVringKick = 12;
inline constexpr uint32_t kSetVringCall = 13;
inline constexpr uint32_t kSetVringErr = 14;
inline constexpr uint32_t kGetProtocolFeatures = 15;
inline constexpr uint32_t kSetProtocolFeatures = 16;
inline constexpr uint32_t kGetQueueNum = 17;
inline constexpr uint32_t kSetVringEnable = 18;
inline constexpr uint32_t kGetConfig = 24;
inline constexpr uint32_t kSetConfig = 25;

inline constexpr uint64_t kFeatureIndirectDesc = 1ull << 28;
inline constexpr uint64_t kFeatureEventIdx = 1ull << 29;
inline constexpr uint64_t kFeatureProtocolFeatures = 1ull << 30;
inline constexpr uint64_t kFeatureVersion1 = 1ull << 32;

inline constexpr uint64_t kProtocolMq = 1ull << 0;
inline constexpr uint64_t kProtocolReplyAck = 1ull << 3;
inline constexpr uint64_t kProtocolConfig = 1ull << 9;

inline constexpr size_t kMaxRegions = 8;
inline constexpr size_t kMaxPayload = 4096;
inline constexpr size_t kMaxConfig = 256;
}  // namespace VhostUser

// The vhost-user back-end of the socket device: QEMU (the front-end)
// connects to our socket, hands us guest memory and the rx and tx rings with
// their kick and call eventfds, and we run the VsockDevice over them. The
// event queue stays with QEMU. Only one front-end is served; when it hangs
// up, `on_disconnect` runs (the process then ends).
class VhostUserBackend {
public:
    VhostUserBackend(EventLoop& loop, VsockDevice& device, uint64_t guest_cid, bool verbose);
    ~VhostUserBackend();
    VhostUserBackend(const VhostUserBackend&) = delete;
    VhostUserBackend& operator=(const VhostUserBackend&) = delete;

    // Listens on `path` for the front-end (see listen_unix). Throws.
    void listen(const std::string& path);
    // Serves an already connected front-end socket instead (tests).
    void adopt_connection(int fd);

    void set_on_disconnect(std::function<void()> callback) { on_disconnect_ = std::move(callback); }

    // Features we offer (virtio and vhost-user protocol).
    static uint64_t offered_features();
    static uint64_t offered_protocol_features();

private:
    struct Message {
        uint32_t request = 0;
        uint32_t flags = 0;
        uint32_t size = 0;
        uint8_t payload[VhostUser::kMaxPayload];
        std::vector<int> fds;
    };
    struct Ring {
        Virtqueue queue;
        int kick_fd = -1;
        int call_fd = -1;
        int err_fd = -1;
        bool kicked_on = false;   // has a kick fd: started
        bool enabled = false;
    };
    struct Mapping {
        void* address = nullptr;
        size_t length = 0;
    };

    void on_listener();
    void on_readable();
    bool receive(Message& message);
    void disconnect();
    bool handle(Message& message, bool& replied);
    void reply(const Message& request, const void* payload, uint32_t size);
    void reply_u64(const Message& request, uint64_t value);
    bool set_mem_table(Message& message);
    void on_kick(int index);
    void stop_ring(int index);
    void update_device();
    void close_fds(std::vector<int>& fds);
    void unmap(std::vector<Mapping>& mappings);
    void debug(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void log(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    EventLoop& loop_;
    VsockDevice& device_;
    uint64_t guest_cid_;
    bool verbose_;
    std::function<void()> on_disconnect_;

    int listen_fd_ = -1;
    std::string path_;
    ino_t inode_ = 0;
    int conn_fd_ = -1;
    bool front_end_spoke_ = false;  // the connection sent a message: it is QEMU, not a probe

    uint64_t features_ = 0;
    uint64_t protocol_features_ = 0;
    GuestMemory memory_;
    std::vector<Mapping> mappings_;
    Ring rings_[2];                 // 0 receive (to the guest), 1 transmit (from the guest)
    bool device_running_ = false;
    Message message_;               // the message being handled (4 KiB payload: not on the stack)
};

}  // namespace Torka::Containers
