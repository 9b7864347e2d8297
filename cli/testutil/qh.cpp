/*
 * Runs the qh binary for tests in an environment rebuilt for each run. Inherited variables that
 * could steer qh, git or TLS are dropped, then the temporary home and configuration directory are
 * set. run(), start() and runTerminal() share that environment, the argument list and the working
 * directory, and differ in how they launch the program.
 */
#include "cli/testutil/qh.h"

extern char** environ;

namespace qh::testutil {
namespace {

std::vector<std::string> qhArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{QH_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

Qh::Qh() { cwd_ = home_.path(); }

std::vector<std::string> Qh::environment() const {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    if (name.starts_with("QUILLHOUSE_") || name == "NO_COLOR" || name.starts_with("GIT_") ||
        name == "XDG_CONFIG_HOME" || name == "SSL_CERT_FILE" || name == "SSL_CERT_DIR")
      continue;
    vars[name] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  vars["HOME"] = home_.path();
  vars["QUILLHOUSE_CONFIG_DIR"] = configDir();
  // Applied last, so setEnv() can replace even HOME or bring back a name filtered out above.
  for (const auto& [k, v] : env_) vars[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return SanitizerEnv(std::move(out));
}

Output Qh::run(const std::vector<std::string>& args, const std::string& input) const {
  return RunProgram(qhArgv(args), environment(), cwd_, input);
}

std::unique_ptr<Running> Qh::start(const std::vector<std::string>& args) const {
  return Start(qhArgv(args), environment(), cwd_);
}

Output Qh::runTerminal(const std::vector<std::string>& args) const {
  return RunTerminal(qhArgv(args), environment(), cwd_);
}

}  // namespace qh::testutil
