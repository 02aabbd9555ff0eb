#pragma once
#include <functional>
#include <string>
#include <thread>

namespace Torka::Containers {

// Names the calling thread (Linux keeps the first 15 bytes).
void set_thread_name(const std::string& name);

// A thread that names itself before running `work`.
std::thread named_thread(std::string name, std::function<void()> work);

// Starts a named thread that nobody joins: it owns everything it uses.
void detached_thread(std::string name, std::function<void()> work);

}  // namespace Torka::Containers
