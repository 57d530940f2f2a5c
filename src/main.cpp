// Process entry of zarn-agent.

#include <cstdio>
#include <cstring>

namespace {

constexpr const char kUsage[] =
    "zarn-agent commands\n"
    "\n"
    "Usage:\n"
    "  zarn-agent install [agent options]\n"
    "  zarn-agent enroll [--service] [agent options]\n"
    "  zarn-agent install --token <token> [agent options]\n"
    "  zarn-agent start [agent options]\n"
    "  zarn-agent doctor [--json] [agent options]\n"
    "  zarn-agent support-bundle [--output path] [agent options]\n"
    "  zarn-agent update [--download-base-url URL] [install options]\n"
    "  zarn-agent service <install|start|stop|restart|status|uninstall>\n"
    "\n"
    "Common agent options still work, for example --api-base-url, --node-name,\n"
    "--wallet-address, --model-cache-root, --session-file, and --status-file.\n"
    "Use --token for managed/admin fleet enrollment; public community registration is tokenless.\n"
    "\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::fputs("zarn-agent is under construction; run `zarn-agent help` for its commands\n", stderr);
  return 1;
}
