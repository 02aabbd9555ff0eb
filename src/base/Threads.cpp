/*
 * Starts std::threads that name themselves before running their work, optionally detached.
 */
#include "base/Threads.h"

#include <pthread.h>

namespace Torka::Containers {

void set_thread_name(const std::string& name) {
    // Linux rejects thread names over 15 bytes, so the name is cut.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::thread named_thread(std::string name, std::function<void()> work) {
    return std::thread([name = std::move(name), work = std::move(work)] {
        set_thread_name(name);
        work();
    });
}

void detached_thread(std::string name, std::function<void()> work) {
    named_thread(std::move(name), std::move(work)).detach();
}

}  // namespace Torka::Containers
