/*
 * Tests Endpoint::gateway_of, which picks from a list of endpoints the one that supplies the
 * default gateway, or none.
 */
#include "networks/Endpoint.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

namespace Torka::Containers {
namespace {

TEST(Endpoint, GatewayOf) {
    auto make = [](const std::string& network, int priority, bool internal) {
        Endpoint endpoint;
        endpoint.network_name = network;
        endpoint.gateway_priority = priority;
        endpoint.is_internal = internal;
        // The gateway comes from the length of the name only so that each endpoint has one set.
        // Its value is never checked.
        endpoint.gateway = IPv4(static_cast<uint32_t>(network.size()));
        return endpoint;
    };
    struct Row {
        std::vector<Endpoint> endpoints;
        std::string chosen;  // network name, "" for none
    };
    // Internal endpoints are passed over, and the highest gateway_priority wins. A tie goes to the
    // name that comes first in byte order, so db beats web and Web beats db.
    const Row rows[] = {
        {{}, ""},
        {{make("a", 0, true)}, ""},
        {{make("web", 0, false), make("db", 0, false)}, "db"},
        {{make("web", 5, false), make("db", 0, false)}, "web"},
        {{make("web", 5, true), make("db", 0, false)}, "db"},
        {{make("b", -1, false), make("a", -2, false)}, "b"},
        {{make("Web", 0, false), make("db", 0, false)}, "Web"},  // byte order: capitals first
    };
    for (size_t i = 0; i < std::size(rows); i++) {
        auto chosen = Endpoint::gateway_of(rows[i].endpoints);
        EXPECT_EQ(chosen ? chosen->network_name : "", rows[i].chosen) << "row " << i;
    }
}

}  // namespace
}  // namespace Torka::Containers
