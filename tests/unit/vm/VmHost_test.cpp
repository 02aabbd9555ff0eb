/*
 * Table-driven checks of two host decisions. choose_accel picks KVM or TCG from a forced name and
 * two probe results. choose_vsock picks the kernel or the user-space vsock from a forced name,
 * whether vhost opens and an optional device program. Each row also states whether the choice must
 * be marked unusable.
 */
#include "vm/VmHost.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace Torka::Containers {
namespace {

TEST(VmHostTest, ChooseAccel) {
    struct Case {
        std::string forced;
        bool kvm_opens, cpu_virtualizes;
        VmAccel accel;
        bool unusable;
    } cases[] = {
        {"", true, true, VmAccel::KVM, false},
        {"", true, false, VmAccel::TCG, false},  // a paravirtual /dev/kvm that can't run a guest
        {"", false, true, VmAccel::TCG, false},
        {"", false, false, VmAccel::TCG, false},
        {"tcg", true, true, VmAccel::TCG, false},
        {"kvm", true, false, VmAccel::KVM, false},
        {"kvm", false, true, VmAccel::KVM, true},
        {"other", true, true, VmAccel::KVM, false},
    };
    for (auto& c : cases) {
        auto choice = choose_accel(c.forced, c.kvm_opens, c.cpu_virtualizes);
        // std::to_string of a bool yields "1" or "0", so the row with forced kvm, /dev/kvm not
        // opening and virtualization present reads "kvm/01".
        std::string name = c.forced + "/" + std::to_string(c.kvm_opens) + std::to_string(c.cpu_virtualizes);
        EXPECT_EQ(choice.accel, c.accel) << name;
        EXPECT_EQ(choice.unusable, c.unusable) << name;
        // A reason is expected exactly when TCG is chosen, so a forced KVM that can't open
        // /dev/kvm is unusable yet carries no reason.
        EXPECT_EQ(choice.reason.empty(), c.accel == VmAccel::KVM) << name;
    }
}

TEST(VmHostTest, ChooseVsock) {
    struct Case {
        std::string forced;
        bool vhost_opens;
        std::optional<std::string> device;
        VsockKind kind;
        bool unusable;
    } cases[] = {
        {"", true, "/bin/torka-vsock", VsockKind::KERNEL, false},
        {"", false, "/bin/torka-vsock", VsockKind::USER_SPACE, false},
        {"", false, std::nullopt, VsockKind::USER_SPACE, true},
        {"", true, std::nullopt, VsockKind::KERNEL, false},
        {"torka-vsock", true, "/bin/torka-vsock", VsockKind::USER_SPACE, false},
        {"kernel", false, "/bin/torka-vsock", VsockKind::KERNEL, true},
    };
    for (auto& c : cases) {
        auto choice = choose_vsock(c.forced, c.vhost_opens, c.device);
        std::string name = c.forced + "/" + std::to_string(c.vhost_opens) + "/" + c.device.value_or("-");
        EXPECT_EQ(choice.kind, c.kind) << name;
        EXPECT_EQ(choice.unusable, c.unusable) << name;
        // Only a usable user-space choice names a program. In the unusable row device is empty,
        // and dereferencing it would be invalid.
        if (c.kind == VsockKind::USER_SPACE && !c.unusable) {
            EXPECT_EQ(choice.program, *c.device) << name;
        }
    }
}

}  // namespace
}  // namespace Torka::Containers
