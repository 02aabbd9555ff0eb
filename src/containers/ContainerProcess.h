#pragma once
#include "base/JsonData.h"

#include <optional>
#include <string>
#include <vector>

namespace Torka::Containers {

// How a container's main process is made from its Config, its HostConfig and its image's
// config: the command line, the environment and the working folder. Pure functions over
// the documents, shared by the inspect answer and the runtime spec of a start.
// `image_config` is the image config's "config" object, or null when the image is gone.
namespace ContainerProcess {

using Words = std::vector<std::string>;

// Config.Entrypoint or Config.Cmd as a list: an array of texts, or a single text as a
// one-word list; anything else (an array holding a non-text too) is absent.
std::optional<Words> given_list(const Json& document, const std::string& member);

struct Command {
    std::optional<Words> entrypoint;
    std::optional<Words> command;
};

// The container's entry point and command merged with the image's:
//   a non-empty container entry point wins, with the container's Cmd (even absent);
//   else the container's non-empty Cmd or the image's, and the image's entry point when
//   the container gave none at all (an empty one given stays empty).
// An entry point of exactly one empty word counts as none.
Command merged_command(const Json& config, const Json* image_config);

// "/sbin/docker-init" "--" when HostConfig.Init is true, then the entry point's words,
// then the command's.
Words process_arguments(const Json& config, const Json& host_config, const Json* image_config);

// The process environment, then the image's Env, then Config.Env; a later entry with a
// known key ("KEY" before the first "=", leading "=" skipped) replaces the earlier one in
// its place. PATH is put first and HOSTNAME second when they are missing.
Words environment(const Json& config, const Json* image_config, const std::string& hostname,
                  const Words& process_environment = {});
// The entries of the lists in order, an entry replacing an earlier one of its key in
// that one's place (the merge that environment() makes).
Words merged_by_key(const std::vector<Words>& lists);

// Config.WorkingDir when a non-empty text, else the image's WorkingDir when non-empty,
// else "/".
std::string working_directory(const Json& config, const Json* image_config);

}  // namespace ContainerProcess

}  // namespace Torka::Containers
