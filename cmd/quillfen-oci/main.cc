// quillfen-oci: the OCI agent of the family. Parses -check, -config and
// -version, then hands over to the shared service runner with the OCI tool
// catalogue and its resource reporter.
//
// Exit status: 0 after -version, -h, a -check that found nothing wrong or an
// orderly shutdown; 1 when the check, start-up or serving fails; 2 on a
// command-line error. A second SIGINT or SIGTERM ends the process by SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "agentsvc/run.h"
#include "base/log.h"
#include "base/text.h"
#include "hostsys/jail/jail.h"
#include "ocitools/catalogue.h"

namespace {

constexpr std::string_view version = QUILLFEN_VERSION;

constexpr std::string_view usage =
    "Usage of quillfen-oci:\n"
    "  -check\n"
    "    \tcheck the configuration and exit\n"
    "  -config string\n"
    "    \tpath to JSON config\n"
    "  -version\n"
    "    \tprint the version and exit\n";

struct Flags {
  std::string ConfigPath;
  bool Check = false;
  bool Version = false;
};

std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False")
    return false;
  return std::nullopt;
}

// usageExit prints the problem (if any) and the usage to standard error and
// gives the exit status.
int usageExit(std::string_view problem, int status) {
  std::string out;
  if (!problem.empty()) out.append(problem).append("\n");
  out.append(usage);
  std::fputs(out.c_str(), stderr);
  return status;
}

// parseFlags reads single- or double-dash flags, "-name=value" or
// "-name value" (the boolean takes only the first form), and stops at the
// first argument that is not a flag or after "--". When parsing ends the
// program it returns the exit status instead.
std::expected<Flags, int> parseFlags(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    const std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=')
      return std::unexpected(usageExit("bad flag syntax: " + std::string(arg), 2));
    const size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    const bool hasValue = eq != std::string_view::npos;
    const std::string_view value = hasValue ? body.substr(eq + 1) : std::string_view();
    if (name == "h" || name == "help") return std::unexpected(usageExit("", 0));
    if (name == "version" || name == "check") {
      const auto b = hasValue ? parseBool(value) : std::optional<bool>(true);
      if (!b)
        return std::unexpected(usageExit("invalid boolean value " + quillfen::Quote(value) +
                                             " for -" + std::string(name) + ": parse error",
                                         2));
      (name == "version" ? f.Version : f.Check) = *b;
    } else if (name == "config") {
      if (hasValue) {
        f.ConfigPath = value;
      } else if (i + 1 < argc) {
        f.ConfigPath = argv[++i];
      } else {
        return std::unexpected(usageExit("flag needs an argument: -config", 2));
      }
    } else {
      return std::unexpected(
          usageExit("flag provided but not defined: -" + std::string(name), 2));
    }
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  auto flags = parseFlags(argc, argv);
  if (!flags) return flags.error();
  if (flags->Version) {
    std::fwrite(version.data(), 1, version.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
  }

  if (quillfen::hostsys::jail::Backend() == "emulated")
    quillfen::Log(
        "hostsys/jail: WARNING containers are emulated in-process (this build has no FreeBSD "
        "jails); they vanish when the agent stops");

  const char* devToken = std::getenv("QUILLFEN_DEV_TOKEN");
  // The catalogue outlives the runner, which holds its tools until it returns.
  auto catalogue =
      std::make_shared<quillfen::ocitools::Catalogue>(quillfen::hostsys::jail::System());
  quillfen::agentsvc::Options opts{
      .Service = "oci",
      .Version = std::string(version),
      .RegisterTools =
          [catalogue](quillfen::agentsvc::Runtime& rt, quillfen::mcp::Registry& registry) {
            return catalogue->Register(rt, registry, quillfen::ocitools::EngineSettingsFor(rt.Cfg),
                                       quillfen::ocitools::ParentSettingsFor(rt.Cfg));
          },
      .ConfigPath = flags->ConfigPath,
      .AllowMissingConfig = true,
      .DevToken = devToken == nullptr ? "" : devToken,
      .AcceptSharedToken = false,
      .ResourceReporter =
          [catalogue](quillfen::agentsvc::Runtime& rt, const quillfen::mcp::RequestContext& ctx) {
            return catalogue->Report(rt, ctx);
          },
      .DescribeJailParent =
          [catalogue](const quillfen::config::AgentConfig& cfg) {
            return catalogue->DescribeParent(quillfen::ocitools::ParentSettingsFor(cfg));
          },
  };
  if (flags->Check) {
    auto summary = quillfen::agentsvc::Check(opts);
    if (!summary) {
      quillfen::Log(summary.error().Message());
      return 1;
    }
    const std::string text = quillfen::agentsvc::SummaryText(*summary);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  if (auto r = quillfen::agentsvc::Main(opts); !r) {
    quillfen::Log(r.error().Message());
    return 1;
  }
  return 0;
}
