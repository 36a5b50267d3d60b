// Network namespaces for tests that cut, partition or degrade the network between servers running as real
// processes. A GroupNetwork is three namespaces: a bridge namespace holding the bridge and the far-side address
// (10.77.0.254), and one namespace per server (10.77.0.1, 10.77.0.2), each joined to the bridge by a veth pair.
// Every interface and address lives inside the namespaces, so parallel test processes never meet: their namespace
// names carry the process id. The namespaces are removed when the GroupNetwork ends, and namespaces that a test
// process which has since died left behind are removed (with the processes still inside) before new ones are made.
//
// A test's own sockets reach a server through the loopback of the server's namespace: a NamespaceScope puts the
// calling thread inside a namespace, and every socket made in the scope stays there after it ends.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace talfm::netns_test {

// The full path of a program in the system directories, empty when there is none.
inline std::string FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// Runs argv (argv[0] a full path) with input on its standard input; its exit status (-1 when it could not run),
// its standard output and error in *output.
inline int RunProgram(const std::vector<std::string>& argv, const std::string& input = "",
                      std::string* output = nullptr) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return -1;
  }
  std::vector<std::string> words = argv;
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* envp[] = {path, nullptr};
    ::execve(args[0], args.data(), envp);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (child < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return -1;
  }
  // The inputs are a few lines: they fit in the pipe before the program reads them. A program that ends
  // without reading must not end the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  bool written = input.empty() || ::write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
  ::close(in[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = text;
  return written && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Why network namespaces cannot be made here (empty when they can): they need root and the ip program, and the
// partitions and losses the nft program.
inline std::string NamespacesUnavailable(bool needNft) {
  if (::geteuid() != 0) return "network namespaces need root";
  if (FindProgram("ip").empty()) return "no ip program (iproute2)";
  if (needNft && FindProgram("nft").empty()) return "no nft program (nftables)";
  return {};
}

// The calling thread inside the named namespace until the end of the scope.
class NamespaceScope {
 public:
  explicit NamespaceScope(const std::string& name) {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
  }
  NamespaceScope(const NamespaceScope&) = delete;
  NamespaceScope& operator=(const NamespaceScope&) = delete;
  ~NamespaceScope() {
    // Back home; a thread that could not return must not go on in a namespace that is about to go.
    if (entered_ && ::setns(home_, CLONE_NEWNET) != 0) std::abort();
    if (home_ >= 0) ::close(home_);
  }
  bool entered() const { return entered_; }

 private:
  int home_ = -1;
  bool entered_ = false;
};

// The servers' side of a GroupNetwork.
enum class Side { kPrimary = 0, kSecondary = 1 };

class GroupNetwork {
 public:
  static constexpr const char* kPrefix = "talfm-netns-";
  static constexpr const char* kBridgeAddress = "10.77.0.254";

  GroupNetwork() {
    static int made = 0;
    base_ = std::string(kPrefix) + std::to_string(::getpid()) + "-" + std::to_string(made++) + "-";
    ip_ = FindProgram("ip");
    nft_ = FindProgram("nft");
  }
  GroupNetwork(const GroupNetwork&) = delete;
  GroupNetwork& operator=(const GroupNetwork&) = delete;
  ~GroupNetwork() { Remove(); }

  // Makes the namespaces and links; false with the failing step in *error.
  bool Make(std::string* error) {
    RemoveLeftovers();
    made_ = true;
    const std::string bridge = Bridge();
    const std::vector<std::vector<std::string>> steps = {
        {"netns", "add", bridge},
        {"netns", "add", Namespace(Side::kPrimary)},
        {"netns", "add", Namespace(Side::kSecondary)},
        {"-n", bridge, "link", "add", "br0", "type", "bridge"},
        {"-n", bridge, "addr", "add", std::string(kBridgeAddress) + "/24", "dev", "br0"},
        {"-n", bridge, "link", "set", "br0", "up"},
        {"-n", bridge, "link", "set", "lo", "up"},
    };
    for (const auto& step : steps) {
      if (!Ip(step, error)) return false;
    }
    for (Side side : {Side::kPrimary, Side::kSecondary}) {
      const std::string ns = Namespace(side), port = BridgePort(side);
      const std::vector<std::vector<std::string>> link = {
          {"link", "add", "eth0", "netns", ns, "type", "veth", "peer", "name", port, "netns", bridge},
          {"-n", bridge, "link", "set", port, "master", "br0"},
          {"-n", bridge, "link", "set", port, "up"},
          {"-n", ns, "addr", "add", std::string(Address(side)) + "/24", "dev", "eth0"},
          {"-n", ns, "link", "set", "eth0", "up"},
          {"-n", ns, "link", "set", "lo", "up"},
      };
      for (const auto& step : link) {
        if (!Ip(step, error)) return false;
      }
    }
    return true;
  }

  std::string Namespace(Side side) const { return base_ + (side == Side::kPrimary ? "p" : "s"); }
  std::string Bridge() const { return base_ + "b"; }
  static const char* Address(Side side) { return side == Side::kPrimary ? "10.77.0.1" : "10.77.0.2"; }

  // The words that run a program inside the side's namespace.
  std::vector<std::string> Prefix(Side side) const { return {ip_, "netns", "exec", Namespace(side)}; }

  // The side's own link down or up again.
  bool SetLink(Side side, bool up, std::string* error = nullptr) {
    return Ip({"-n", Namespace(side), "link", "set", "eth0", up ? "up" : "down"}, error);
  }

  // Loads an nft ruleset (the text of nft -f) into the side's namespace; Flush removes every rule there.
  bool Nft(Side side, const std::string& rules, std::string* error = nullptr) {
    return Run({ip_, "netns", "exec", Namespace(side), nft_, "-f", "-"}, rules, error);
  }
  bool Flush(Side side, std::string* error = nullptr) {
    return Run({ip_, "netns", "exec", Namespace(side), nft_, "flush", "ruleset"}, "", error);
  }

  // Rules for the side's namespace: every packet between the two servers dropped, or share percent of them.
  static std::string DropRules(Side side, int share = 100) {
    const std::string peer = Address(side == Side::kPrimary ? Side::kSecondary : Side::kPrimary);
    const std::string drop = share >= 100 ? "drop" : "numgen random mod 100 < " + std::to_string(share) + " drop";
    return "table inet fault {\n"
           "  chain in { type filter hook input priority 0; ip saddr " + peer + " " + drop + "; }\n"
           "  chain out { type filter hook output priority 0; ip daddr " + peer + " " + drop + "; }\n"
           "}\n";
  }

  // Removes what this object made: the processes still inside its namespaces, then the namespaces (and with
  // them their links).
  void Remove() {
    if (!made_) return;
    made_ = false;
    for (const std::string& ns : {Namespace(Side::kPrimary), Namespace(Side::kSecondary), Bridge()}) Delete(ns);
  }

  // Removes the namespaces of this prefix whose test process has ended.
  void RemoveLeftovers() {
    std::string list;
    if (RunProgram({ip_, "netns", "list"}, "", &list) != 0) return;
    std::istringstream lines(list);
    std::string line;
    while (std::getline(lines, line)) {
      std::string name = line.substr(0, line.find(' '));
      if (name.rfind(kPrefix, 0) != 0) continue;
      pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + std::strlen(kPrefix)));
      if (owner <= 0 || owner == ::getpid() || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
      Delete(name);
    }
  }

 private:
  std::string BridgePort(Side side) const { return side == Side::kPrimary ? "vp" : "vs"; }

  bool Ip(const std::vector<std::string>& words, std::string* error) {
    std::vector<std::string> argv = {ip_};
    argv.insert(argv.end(), words.begin(), words.end());
    return Run(argv, "", error);
  }
  static bool Run(const std::vector<std::string>& argv, const std::string& input, std::string* error) {
    std::string output;
    if (RunProgram(argv, input, &output) == 0) return true;
    if (error) {
      std::string command;
      for (const std::string& w : argv) command += w + " ";
      *error = command + ": " + output;
    }
    return false;
  }
  // Ends the processes that are still inside the namespace (a server of a test that failed or died), then
  // deletes it.
  void Delete(const std::string& ns) {
    std::string pids;
    if (RunProgram({ip_, "netns", "pids", ns}, "", &pids) == 0) {
      std::istringstream in(pids);
      for (long pid; in >> pid;) {
        if (pid > 0 && pid != ::getpid()) ::kill(static_cast<pid_t>(pid), SIGKILL);
      }
    }
    RunProgram({ip_, "netns", "delete", ns});
  }

  std::string base_, ip_, nft_;
  bool made_ = false;
};

}  // namespace talfm::netns_test
