// VhostUserBackend.cpp
#include "VhostUserBackend.h"

#include "Log.h"

#include "UnixSocket.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Torka::Containers {

namespace {

// Every message starts with the request, flags and payload size, as three 32-bit fields.
constexpr size_t kHeaderSize = 12;
// The u64 payload of kick, call and err requests carries the ring index in its low 8 bits. Bit 8
// means that no descriptor comes with the message.
constexpr uint64_t kVringIndexMask = 0xff;
constexpr uint64_t kVringNoFd = 1ull << 8;

// memcpy allows unaligned reads from the payload. Values are taken in host byte order.
uint32_t get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint64_t get64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

const char* request_name(uint32_t request) {
    switch (request) {
    case VhostUser::kGetFeatures: return "GET_FEATURES";
    case VhostUser::kSetFeatures: return "SET_FEATURES";
    case VhostUser::kSetOwner: return "SET_OWNER";
    case VhostUser::kResetOwner: return "RESET_OWNER";
    case VhostUser::kSetMemTable: return "SET_MEM_TABLE";
    case VhostUser::kSetLogBase: return "SET_LOG_BASE";
    case VhostUser::kSetLogFd: return "SET_LOG_FD";
    case VhostUser::kSetVringNum: return "SET_VRING_NUM";
    case VhostUser::kSetVringAddr: return "SET_VRING_ADDR";
    case VhostUser::kSetVringBase: return "SET_VRING_BASE";
    case VhostUser::kGetVringBase: return "GET_VRING_BASE";
    case VhostUser::kSetVringKick: return "SET_VRING_KICK";
    case VhostUser::kSetVringCall: return "SET_VRING_CALL";
    case VhostUser::kSetVringErr: return "SET_VRING_ERR";
    case VhostUser::kGetProtocolFeatures: return "GET_PROTOCOL_FEATURES";
    case VhostUser::kSetProtocolFeatures: return "SET_PROTOCOL_FEATURES";
    case VhostUser::kGetQueueNum: return "GET_QUEUE_NUM";
    case VhostUser::kSetVringEnable: return "SET_VRING_ENABLE";
    case VhostUser::kGetConfig: return "GET_CONFIG";
    case VhostUser::kSetConfig: return "SET_CONFIG";
    default: return "unknown request";
    }
}

}  // namespace

VhostUserBackend::VhostUserBackend(EventLoop& loop, VsockDevice& device, uint64_t guest_cid, bool verbose)
    : loop_(loop), device_(device), guest_cid_(guest_cid), verbose_(verbose) {}

// The device is detached before its rings are stopped and the memory is unmapped, so it never
// holds queues over freed mappings.
VhostUserBackend::~VhostUserBackend() {
    device_.set_queues(nullptr, nullptr);
    for (int i = 0; i < 2; ++i)
        stop_ring(i);
    for (Ring& ring : rings_) {
        if (ring.call_fd >= 0)
            close(ring.call_fd);
        if (ring.err_fd >= 0)
            close(ring.err_fd);
    }
    unmap(mappings_);
    if (conn_fd_ >= 0) {
        loop_.remove(conn_fd_);
        close(conn_fd_);
    }
    if (listen_fd_ >= 0) {
        loop_.remove(listen_fd_);
        close(listen_fd_);
    }
    unlink_if_ours(path_, inode_);
}

// SET_FEATURES masks the front-end's choice with this set, so nothing that was not offered can be
// turned on.
uint64_t VhostUserBackend::offered_features() {
    return VhostUser::kFeatureVersion1 | VhostUser::kFeatureProtocolFeatures | VhostUser::kFeatureEventIdx |
           VhostUser::kFeatureIndirectDesc;
}

uint64_t VhostUserBackend::offered_protocol_features() {
    return VhostUser::kProtocolMq | VhostUser::kProtocolReplyAck | VhostUser::kProtocolConfig;
}

void VhostUserBackend::listen(const std::string& path) {
    listen_fd_ = listen_unix(path, inode_);
    path_ = path;
    loop_.add(listen_fd_, EPOLLIN, [this](uint32_t) { on_listener(); });
}

void VhostUserBackend::on_listener() {
    // A failed accept leaves the listener registered, so the next pending connection triggers it
    // again.
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    // One front-end per process: no more accepts while it is connected.
    // The listener stays open until its first message, because a connection
    // that hangs up without a word (someone checking whether the socket is
    // alive) is not our front-end.
    loop_.remove(listen_fd_);
    adopt_connection(fd);
}

void VhostUserBackend::adopt_connection(int fd) {
    // Blocking on purpose: QEMU writes each message whole and waits for our
    // replies, so reading the rest of a message never stalls for long.
    int flags = fcntl(fd, F_GETFL);
    // If F_GETFL fails, the socket keeps whatever mode it had.
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    conn_fd_ = fd;
    loop_.add(conn_fd_, EPOLLIN, [this](uint32_t) { on_readable(); });
    log_debug(verbose_, "front-end connected");
}

void VhostUserBackend::disconnect() {
    // A probe that never spoke: only its connection goes. The listener is registered again, and
    // front_end_spoke_ stays false for the next connection.
    if (!front_end_spoke_ && listen_fd_ >= 0) {
        log_debug(verbose_, "a connection hung up before saying anything; listening again");
        loop_.remove(conn_fd_);
        close(conn_fd_);
        conn_fd_ = -1;
        loop_.add(listen_fd_, EPOLLIN, [this](uint32_t) { on_listener(); });
        return;
    }
    log_debug(verbose_, "front-end disconnected");
    // After the first message the listener is already closed, so a real front-end's hangup ends
    // service. on_disconnect_ then runs once the connection is closed.
    device_.set_queues(nullptr, nullptr);
    device_running_ = false;
    for (int i = 0; i < 2; ++i)
        stop_ring(i);
    if (conn_fd_ >= 0) {
        loop_.remove(conn_fd_);
        close(conn_fd_);
        conn_fd_ = -1;
    }
    if (on_disconnect_)
        on_disconnect_();
}

void VhostUserBackend::close_fds(std::vector<int>& fds) {
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
    fds.clear();
}

void VhostUserBackend::unmap(std::vector<Mapping>& mappings) {
    for (const Mapping& m : mappings)
        munmap(m.address, m.length);
    mappings.clear();
}

bool VhostUserBackend::receive(Message& message) {
    uint8_t header[kHeaderSize];
    // The control buffer holds kMaxRegions descriptors, the most a memory table may carry. More
    // descriptors set MSG_CTRUNC.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * VhostUser::kMaxRegions)];
    iovec piece{header, sizeof header};
    msghdr msg{};
    msg.msg_iov = &piece;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    // Only the header goes into the iovec, so the payload stays in the socket for the exact-length
    // recv below. The descriptors arrive with the first bytes.
    do {
        n = recvmsg(conn_fd_, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    // 0 is an orderly hangup and a negative value is an error. Both make on_readable disconnect.
    if (n <= 0)
        return false;
    message.fds.clear();
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        // The descriptor count comes from the control message's length. For example, CMSG_LEN(0)
        // plus 12 bytes gives 3 descriptors.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            message.fds.push_back(fd);
        }
    }
    // Descriptors that did arrive are closed rather than leaked, and the connection is dropped.
    if (msg.msg_flags & MSG_CTRUNC) {
        log_line("the front-end sent more descriptors than a message may carry");
        close_fds(message.fds);
        return false;
    }
    if (n < static_cast<ssize_t>(sizeof header)) {
        // The socket is blocking (see adopt_connection), so MSG_WAITALL waits for the rest of a
        // header that came in short.
        ssize_t rest = recv(conn_fd_, header + n, sizeof header - static_cast<size_t>(n), MSG_WAITALL);
        if (rest != static_cast<ssize_t>(sizeof header) - n) {
            close_fds(message.fds);
            return false;
        }
    }
    message.request = get32(header);
    message.flags = get32(header + 4);
    message.size = get32(header + 8);
    // The payload buffer has a fixed size of kMaxPayload. A larger declared size drops the
    // connection instead of reading past that buffer.
    if (message.size > VhostUser::kMaxPayload) {
        log_line("a message of %u bytes from the front-end is too large", message.size);
        close_fds(message.fds);
        return false;
    }
    if (message.size > 0) {
        ssize_t got = recv(conn_fd_, message.payload, message.size, MSG_WAITALL);
        if (got != static_cast<ssize_t>(message.size)) {
            close_fds(message.fds);
            return false;
        }
    }
    return true;
}

void VhostUserBackend::on_readable() {
    Message& message = message_;
    if (!receive(message)) {
        disconnect();
        return;
    }
    log_debug(verbose_, "front-end: %s (size %u, %zu fds)", request_name(message.request), message.size,
              message.fds.size());
    // The first message proves a real front-end. The listener is closed for good, so later hangups
    // take the full disconnect path.
    if (!front_end_spoke_) {
        front_end_spoke_ = true;
        if (listen_fd_ >= 0) {
            close(listen_fd_);
            listen_fd_ = -1;
        }
    }
    bool replied = false;
    bool ok = handle(message, replied);
    // Handlers claim a descriptor by overwriting its slot with -1, and close_fds skips negative
    // slots.
    close_fds(message.fds);   // whatever a handler did not take
    if (conn_fd_ < 0)
        return;
    // REPLY_ACK answers 0 for success and 1 for failure. It is sent only when the flag asks for
    // it, the feature was negotiated and the handler sent no reply of its own.
    if (!replied && (message.flags & VhostUser::kFlagNeedReply) &&
        (protocol_features_ & VhostUser::kProtocolReplyAck))
        reply_u64(message, ok ? 0 : 1);
}

void VhostUserBackend::reply(const Message& request, const void* payload, uint32_t size) {
    // Replies never exceed the header plus kMaxPayload. The largest is GET_CONFIG's 12 +
    // kMaxConfig bytes.
    uint8_t buffer[kHeaderSize + VhostUser::kMaxPayload];
    uint32_t flags = VhostUser::kVersion | VhostUser::kFlagReply;
    std::memcpy(buffer, &request.request, 4);
    std::memcpy(buffer + 4, &flags, 4);
    std::memcpy(buffer + 8, &size, 4);
    if (size > 0)
        std::memcpy(buffer + kHeaderSize, payload, size);
    size_t total = kHeaderSize + size;
    size_t done = 0;
    // The loop resends after partial writes. MSG_NOSIGNAL turns a closed peer into an error
    // instead of SIGPIPE, and on an error the reply is abandoned after a log line.
    while (done < total) {
        ssize_t n = send(conn_fd_, buffer + done, total - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            log_line("cannot answer the front-end: %s", std::strerror(errno));
            return;
        }
        done += static_cast<size_t>(n);
    }
}

void VhostUserBackend::reply_u64(const Message& request, uint64_t value) {
    reply(request, &value, sizeof value);
}

bool VhostUserBackend::handle(Message& m, bool& replied) {
    // need: whether the payload holds at least `size` bytes, with a log line when it does not.
    auto need = [&](uint32_t size) {
        if (m.size < size) {
            log_line("%s: payload of %u bytes, expected %u", request_name(m.request), m.size, size);
            return false;
        }
        return true;
    };
    // Only rings 0 and 1 are served here, so any other index is rejected.
    auto ring_index = [&](uint32_t index) { return index < 2 ? static_cast<int>(index) : -1; };

    switch (m.request) {
    case VhostUser::kGetFeatures:
        reply_u64(m, offered_features());
        replied = true;
        return true;
    case VhostUser::kSetFeatures: {
        if (!need(8))
            return false;
        // Masking with our offer discards bits the front-end asked for but we never offered.
        features_ = get64(m.payload) & offered_features();
        for (Ring& ring : rings_) {
            // Every SET_FEATURES updates both rings, including the flags that go back to off.
            ring.queue.set_event_idx(features_ & VhostUser::kFeatureEventIdx);
            ring.queue.set_indirect(features_ & VhostUser::kFeatureIndirectDesc);
        }
        log_debug(verbose_, "features %#llx", static_cast<unsigned long long>(features_));
        return true;
    }
    case VhostUser::kGetProtocolFeatures:
        reply_u64(m, offered_protocol_features());
        replied = true;
        return true;
    case VhostUser::kSetProtocolFeatures:
        if (!need(8))
            return false;
        protocol_features_ = get64(m.payload) & offered_protocol_features();
        log_debug(verbose_, "protocol features %#llx", static_cast<unsigned long long>(protocol_features_));
        return true;
    case VhostUser::kSetOwner:
        return true;
    case VhostUser::kResetOwner:
        // RESET_OWNER stops the device and both rings. The memory table, features, call
        // descriptors and enable flags are kept.
        device_.set_queues(nullptr, nullptr);
        device_running_ = false;
        for (int i = 0; i < 2; ++i)
            stop_ring(i);
        return true;
    case VhostUser::kGetQueueNum:
        reply_u64(m, 2);
        replied = true;
        return true;
    case VhostUser::kSetMemTable:
        return set_mem_table(m);
    case VhostUser::kSetLogBase:
    case VhostUser::kSetLogFd:
        return true;   // dirty logging is never negotiated; descriptors are closed
    case VhostUser::kSetVringNum: {
        if (!need(8))
            return false;
        int i = ring_index(get32(m.payload));
        if (i < 0)
            return false;
        rings_[i].queue.set_size(get32(m.payload + 4));
        return true;
    }
    case VhostUser::kSetVringAddr: {
        // index, flags, then the user addresses of descriptors, used and
        // available rings, and the log address.
        if (!need(40))
            return false;
        int i = ring_index(get32(m.payload));
        if (i < 0)
            return false;
        // Payload layout: index at 0, flags at 4, then descriptors at 8, used ring at 16,
        // available ring at 24 and log at 32. The last three are passed as descriptors, available,
        // used.
        rings_[i].queue.set_addresses(get64(m.payload + 8), get64(m.payload + 24), get64(m.payload + 16));
        return true;
    }
    case VhostUser::kSetVringBase: {
        if (!need(8))
            return false;
        int i = ring_index(get32(m.payload));
        if (i < 0)
            return false;
        // Only 16 bits are kept, the width of ring indices.
        rings_[i].queue.set_base(static_cast<uint16_t>(get32(m.payload + 4)));
        return true;
    }
    case VhostUser::kGetVringBase: {
        if (!need(8))
            return false;
        uint32_t index = get32(m.payload);
        int i = ring_index(index);
        // The answer echoes the index. An out-of-range index still gets an answer with base 0, and
        // replied is set, so no REPLY_ACK follows.
        uint32_t answer[2] = {index, 0};
        if (i >= 0) {
            // Stopping either ring stops the device: the guest's driver is
            // being reset or the VM is going away.
            if (device_running_) {
                device_.set_queues(nullptr, nullptr);
                device_running_ = false;
            }
            // The next available index is read before stop_ring runs.
            answer[1] = rings_[i].queue.next_avail();
            stop_ring(i);
        }
        reply(m, answer, sizeof answer);
        replied = true;
        return i >= 0;
    }
    case VhostUser::kSetVringKick:
    case VhostUser::kSetVringCall:
    case VhostUser::kSetVringErr: {
        if (!need(8))
            return false;
        uint64_t value = get64(m.payload);
        // For example, a value of 0x101 names ring 1 with the no-descriptor bit set, so any
        // attached descriptor is ignored and closed later by close_fds.
        int i = ring_index(static_cast<uint32_t>(value & kVringIndexMask));
        int fd = -1;
        if (!(value & kVringNoFd) && !m.fds.empty()) {
            fd = m.fds[0];
            // Clearing the slot hands the descriptor over, so close_fds in on_readable does not
            // close it.
            m.fds[0] = -1;
        }
        if (i < 0) {
            if (fd >= 0)
                close(fd);
            return false;
        }
        Ring& ring = rings_[i];
        if (m.request == VhostUser::kSetVringErr) {
            // The err descriptor is kept only to be closed on replacement or destruction.
            if (ring.err_fd >= 0)
                close(ring.err_fd);
            ring.err_fd = fd;
            return true;
        }
        if (m.request == VhostUser::kSetVringCall) {
            if (ring.call_fd >= 0)
                close(ring.call_fd);
            ring.call_fd = fd;
            // The queue raises interrupts on this same descriptor, which the Ring owns and closes.
            ring.queue.set_call_fd(fd);
            // An interrupt may have been owed while there was no descriptor
            // to raise it with; a spurious one is harmless.
            if (ring.queue.started())
                ring.queue.signal();
            return true;
        }
        // Kick: the ring starts now.
        if (ring.kick_fd >= 0) {
            loop_.remove(ring.kick_fd);
            close(ring.kick_fd);
            ring.kick_fd = -1;
        }
        if (fd < 0) {
            log_line("the front-end asked for a polled ring %d, which this device does not do", i);
            return false;
        }
        // Non-blocking mode keeps on_kick's read from stalling the loop when the eventfd has
        // already been drained.
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0)
            fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        ring.kick_fd = fd;
        // The kick fd is registered before start, so that on failure stop_ring both unregisters
        // and closes it.
        loop_.add(fd, EPOLLIN, [this, i](uint32_t) { on_kick(i); });
        if (!ring.queue.start(memory_)) {
            log_line("ring %d does not lie in guest memory", i);
            stop_ring(i);
            return false;
        }
        // kicked_on is set only after a successful start, so set_mem_table restarts only rings
        // that really run.
        ring.kicked_on = true;
        // Without protocol features a ring is enabled as soon as it starts.
        if (!(features_ & VhostUser::kFeatureProtocolFeatures))
            ring.enabled = true;
        update_device();
        return true;
    }
    case VhostUser::kSetVringEnable: {
        if (!need(8))
            return false;
        int i = ring_index(get32(m.payload));
        if (i < 0)
            return false;
        rings_[i].enabled = get32(m.payload + 4) != 0;
        update_device();
        return true;
    }
    case VhostUser::kGetConfig: {
        if (!need(12))
            return false;
        uint32_t offset = get32(m.payload);
        uint32_t size = get32(m.payload + 4);
        // The reply echoes the 12-byte request header (offset, size, flags) followed by `size`
        // bytes. An oversized request, or a payload too short for its size, gets the empty answer.
        if (size > VhostUser::kMaxConfig || m.size < 12 + size) {
            reply(m, nullptr, 0);   // an empty answer tells the front-end it failed
            replied = true;
            return false;
        }
        // The configuration space is one field: le64 guest_cid.
        uint8_t config[8];
        // Bytes are written low to high whatever the host order. For example, cid 3 becomes 03
        // followed by seven zeros.
        for (int b = 0; b < 8; ++b)
            config[b] = static_cast<uint8_t>(guest_cid_ >> (8 * b));
        uint8_t answer[12 + VhostUser::kMaxConfig];
        std::memcpy(answer, m.payload, 12);
        for (uint32_t k = 0; k < size; ++k) {
            // The position is computed in 64 bits so that offset + k cannot wrap. Bytes past the
            // 8-byte field read as zero; for example, offset 4 with size 8 gives cid bytes 4 to 7,
            // then four zeros.
            uint64_t at = static_cast<uint64_t>(offset) + k;
            answer[12 + k] = at < sizeof config ? config[at] : 0;
        }
        reply(m, answer, 12 + size);
        replied = true;
        return true;
    }
    case VhostUser::kSetConfig:
        return true;   // guest_cid is read-only; nothing else to set
    default:
        // Unknown requests fail, which a front-end that negotiated REPLY_ACK sees as a nonzero
        // ack.
        log_line("unsupported front-end request %u", m.request);
        return false;
    }
}

bool VhostUserBackend::set_mem_table(Message& m) {
    if (m.size < 8)
        return false;
    uint32_t count = get32(m.payload);
    // The table is an 8-byte head (count and padding) followed by 32 bytes per region. Exactly one
    // descriptor must come with each region.
    if (count == 0 || count > VhostUser::kMaxRegions || m.size < 8 + 32 * count || m.fds.size() != count) {
        log_line("bad memory table: %u regions, %zu descriptors", count, m.fds.size());
        return false;
    }
    std::vector<MemoryRegion> regions;
    std::vector<Mapping> mappings;
    for (uint32_t r = 0; r < count; ++r) {
        const uint8_t* p = m.payload + 8 + 32 * r;
        uint64_t guest_addr = get64(p);
        uint64_t size = get64(p + 8);
        uint64_t user_addr = get64(p + 16);
        uint64_t mmap_offset = get64(p + 24);
        // Each sum that wraps around 64 bits marks the region as malformed. Mappings made so far
        // are undone.
        if (size == 0 || guest_addr + size < guest_addr || user_addr + size < user_addr ||
            mmap_offset + size < mmap_offset) {
            log_line("bad memory region %u", r);
            unmap(mappings);
            return false;
        }
        // The offset need not be page-aligned: map from the start of the file.
        size_t length = static_cast<size_t>(mmap_offset + size);
        void* address = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, m.fds[r], 0);
        if (address == MAP_FAILED) {
            log_line("cannot map guest memory region %u: %s", r, std::strerror(errno));
            unmap(mappings);
            return false;
        }
        mappings.push_back(Mapping{address, length});
        // `host` points mmap_offset bytes into the mapping, at the region's first byte.
        regions.push_back(MemoryRegion{guest_addr, size, user_addr, static_cast<uint8_t*>(address) + mmap_offset});
        log_debug(verbose_, "memory region %u: guest %#llx size %#llx user %#llx", r,
                  static_cast<unsigned long long>(guest_addr), static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(user_addr));
    }
    // Rings that run keep running over the new table: their addresses are
    // translated again, their indices stay. Nothing holds a pointer into
    // guest memory between events, so the old mappings can go right after.
    memory_.set_regions(std::move(regions));
    // Every ring that was started is translated again under the new table. A ring that no longer
    // fits is stopped.
    for (int i = 0; i < 2; ++i) {
        Ring& ring = rings_[i];
        if (ring.kicked_on && !ring.queue.start(memory_)) {
            log_line("ring %d is outside the new memory table", i);
            stop_ring(i);
        }
    }
    // Old mappings go only after the new table is installed and the rings are retranslated, so no
    // ring ever points into unmapped memory.
    unmap(mappings_);
    mappings_ = std::move(mappings);
    // A ring stopped above makes the device stop here. A table that first makes both rings fit can
    // make it start.
    update_device();
    return true;
}

void VhostUserBackend::stop_ring(int index) {
    Ring& ring = rings_[index];
    if (ring.kick_fd >= 0) {
        loop_.remove(ring.kick_fd);
        close(ring.kick_fd);
        ring.kick_fd = -1;
    }
    // Only the kick side is torn down. The call descriptor and the enable flag stay, so a later
    // kick can restart the ring.
    ring.queue.stop();
    ring.kicked_on = false;
}

void VhostUserBackend::update_device() {
    bool ready = true;
    for (Ring& ring : rings_)
        ready = ready && ring.kicked_on && ring.enabled && ring.queue.started();
    // set_queues is called only on a change of state, so repeated calls never hand the same queues
    // over again.
    if (ready && !device_running_) {
        device_running_ = true;
        log_debug(verbose_, "device running");
        device_.set_queues(&rings_[0].queue, &rings_[1].queue);
    } else if (!ready && device_running_) {
        device_running_ = false;
        log_debug(verbose_, "device stopped");
        device_.set_queues(nullptr, nullptr);
    }
}

void VhostUserBackend::on_kick(int index) {
    Ring& ring = rings_[index];
    uint64_t count;
    // Reading the 8-byte counter resets the eventfd so it stops being readable. EAGAIN from an
    // already drained counter is ignored.
    while (read(ring.kick_fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
    // Kicks that arrive while the device is stopped are drained and dropped.
    if (!device_running_)
        return;
    // Ring 0 is receive and ring 1 is transmit, as in rings_.
    if (index == 0)
        device_.rx_kicked();
    else
        device_.tx_kicked();
}

}  // namespace Torka::Containers
