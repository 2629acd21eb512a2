/*
 * Works out a stable key for the machine and composes agent identifiers from it. DetectHostID
 * tries its sources in order and passes each raw value through usableHostID, so blank or widely
 * duplicated ones fall through to the next, ending in a hash of the host name. The kernel values
 * arrive through the hooks table, and readSysctl obtains such values by running a child process
 * with runProgram. A source that cannot be read counts as absent and is not reported as an error.
 */
#include "agent/hostid.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "agent/internal.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "types/types.h"

namespace quillfen::agent {
namespace {

// Host UUIDs that firmware vendors ship on many machines at once; taking one
// as the machine key would merge distinct machines into one identity.
const std::set<std::string, std::less<>>& placeholderHostIDs() {
  // Entries must be in lower case, because usableHostID lowers a value before looking it up.
  static const std::set<std::string, std::less<>> ids = {
      "00000000-0000-0000-0000-000000000000", "00020003-0004-0005-0006-000700080009",
      "03000200-0400-0500-0006-000700080009", "07090201-0103-0301-0807-060504030201",
      "11111111-1111-1111-1111-111111111111", "11111111-2222-3333-4444-555555555555",
      "12345678-1234-5678-90ab-cddeefaabbcc", "4c4c4544-0000-2010-8020-80c04f202020",
      "58585858-5858-5858-5858-585858585858", "890e2d14-cacd-45d1-ae66-bc80e8bfeb0f",
      "8e275844-178f-44a8-aceb-a7d7e5178c63", "dc698397-fa54-4cf2-82c8-b1b5307a6a7f",
      "fefefefe-fefe-fefe-fefe-fefefefefefe", "01010101-0101-0101-0101-010101010101",
  };
  return ids;
}

// hashID is prefix and the first 8 bytes of SHA-256(input) in hex.
std::string hashID(std::string_view prefix, const std::string& input) {
  // Eight bytes make 16 hex digits, so a jail's identifier is "jail-" and 16 digits.
  return std::string(prefix) + HexLower(AsBytes(Sha256(input)).substr(0, 8));
}

// May still be empty, when no name is given and the system's own cannot be read.
std::string hostnameOrSystem(std::string_view hostname) {
  if (!hostname.empty()) return std::string(hostname);
  auto system = SystemHostname();
  return system ? *system : std::string();
}

// childEnvironment is all a helper program gets of the agent's environment:
// a fixed PATH of system folders. The agent's own variables hold the bearer
// token, and a helper has no use for any of them.
char* const childEnvironment[] = {const_cast<char*>("PATH=/sbin:/bin:/usr/sbin:/usr/bin"),
                                  nullptr};

// Serves error messages only; the arguments are joined without quoting and never reach a shell.
std::string commandText(const std::string& path, const std::vector<std::string>& args) {
  std::string text = path;
  for (const auto& a : args) text += " " + a;
  return text;
}

}  // namespace

// Runs the program to its end and returns its standard output. Failure to start, death by signal
// and a non-zero exit status each become an error that names the command. There is no time limit,
// so the caller waits as long as the child runs.
Result<std::string> runProgram(const std::string& path, const std::vector<std::string>& args) {
  const std::string what = "agent: " + commandText(path, args);
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 action below gives it a standard
  // output without that flag.
  if (pipe2(out, O_CLOEXEC) != 0) return Fail(Error::FromErrno(what, errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  // The array borrows the characters of path and args, which must stay unchanged until the spawn
  // returns.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawnErr = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), childEnvironment);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end before reading. Otherwise the pipe would never report
  // end of file and the loop below would not finish.
  close(out[1]);
  if (spawnErr != 0) {
    close(out[0]);
    return Fail(Error::FromErrno(what, spawnErr));
  }

  std::string output;
  char buf[4096];
  // Output is drained before waitpid, since a child that fills the pipe would block and never
  // exit.
  for (;;) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(out[0]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Error::FromErrno(what, errno));
  }
  // Tested first because the exit status has meaning only for a child that ended normally.
  if (WIFSIGNALED(status))
    return Fail(what + ": killed by signal " + std::to_string(WTERMSIG(status)));
  if (WEXITSTATUS(status) != 0)
    return Fail(what + ": exit status " + std::to_string(WEXITSTATUS(status)));
  return output;
}

Result<std::string> readSysctl(const std::string& name) {
  // With -n, sysctl prints the value without its name.
  return runProgram("/sbin/sysctl", {"-n", name});
}

std::string detectPlatformHostID() {
  auto out = hooks().readHostUUID();
  if (!out) return "";
  std::string id(TrimSpace(*out));
  // The kernel reports all zeros when no UUID was ever set.
  if (id == "00000000-0000-0000-0000-000000000000") return "";
  return id;
}

// A failed read counts as "not in a jail", which is the outcome on Linux.
bool inJail() {
  auto out = hooks().readJailed();
  return out && TrimSpace(*out) == "1";
}

bool usableHostID(std::string_view value) {
  // The lowered, trimmed copy serves the test only; DetectHostID returns the identifier in its
  // original case.
  const std::string id = ToLowerASCII(TrimSpace(value));
  return !id.empty() && !id.ends_with("-ffff-ffff-ffff-ffffffffffff") &&
         !placeholderHostIDs().contains(id);
}

std::string DetectHostID(std::string_view hostname) {
  const Hooks& h = hooks();
  if (inJail()) {
    // Every jail on a host sees the parent's UUID, so the jail's own name
    // is what tells jails apart.
    const std::string parent = h.platformHostID();
    // An unusable parent value only draws the warning; it still goes into the hash, leaving the
    // host name to tell jails apart.
    if (!usableHostID(parent)) {
      Log("agent: WARNING parent kern.hostuuid " + Quote(parent) +
          " is unset or a known-duplicate value, so this jail's systemId may not be distinct "
          "per host. Jails with the same name on different hosts can collide. Set hostId in the "
          "agent config. (hostname=" + Quote(hostname) + ")");
    }
    // The text around the values is part of the hash input, so changing it would give every jail a
    // new identity. The same holds for the host-name hash below.
    return hashID("jail-", "quillfen-jail:" + parent + ":" + hostnameOrSystem(hostname));
  }
  if (auto file = ReadFile(h.hostIDFile)) {
    const std::string_view id = TrimSpace(*file);
    if (usableHostID(id)) return std::string(id);
  }
  if (std::string platform = h.platformHostID(); usableHostID(platform)) return platform;
  return hashID("host-", "quillfen-host:" + hostnameOrSystem(hostname));
}

std::string BuildAgentID(std::string_view systemID, std::string_view service,
                         std::string_view instanceID) {
  std::string system(TrimSpace(systemID));
  std::string instance(TrimSpace(instanceID));
  if (system.empty()) system = "unknown-system";
  if (instance.empty()) instance = "unknown-instance";
  return system + "/" + std::string(service) + "/" + instance;
}

std::string NewInstanceID() { return types::NewULIDLike(); }

}  // namespace quillfen::agent
