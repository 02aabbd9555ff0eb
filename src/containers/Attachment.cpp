#include "containers/Attachment.h"

#include "http/HttpConnection.h"

namespace Torka::Containers {

Attachment::Attachment(std::shared_ptr<HttpConnection> connection, bool stdout_wanted, bool stderr_wanted)
    : connection_(std::move(connection)), stdout_(stdout_wanted), stderr_(stderr_wanted) {}

std::string Attachment::frame(std::string_view data, uint8_t stream) {
    std::string out;
    out.reserve(8 + data.size());
    out.push_back(static_cast<char>(stream));
    out.append(3, '\0');
    auto length = static_cast<uint32_t>(data.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xff));
    out.append(data);
    return out;
}

bool Attachment::send(std::string_view data, uint8_t stream, bool tty) {
    if (data.empty() || !wants(stream)) return true;
    std::lock_guard lock(gate);
    if (ended) return false;
    return tty ? connection_->write(data) : connection_->write(frame(data, stream));
}

void Attachment::end() {
    std::lock_guard lock(gate);
    if (ended) return;
    ended = true;
    connection_->end_stream();
}

bool Attachment::is_client_gone() const { return connection_->is_closed_by_peer(); }

}  // namespace Torka::Containers
