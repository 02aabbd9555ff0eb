// RuntimeWarmUp.h
#pragma once
// A first container run of the OCI runtime while the VM boots, so the first real
// start finds the runtime's programs, libraries and kernel paths warm.

namespace Torka::Containers {

// Runs a throw-away container to its end and removes its bundle. Failures are
// logged only: the first real start then simply takes longer.
void warm_up_runtime();

}  // namespace Torka::Containers
