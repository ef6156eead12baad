// vexlo_bench: seven chat clients against the chat server, against `ncat --broker` and against
// the epoll baseline relay, one after the other, with the same lines; prints one table and
// writes it, with the latency data and a plot, to the results folder.
//
// Every relay gets two runs on the same connections: a steady one (a fixed number of lines a
// second per client; one-way latency of every line) and a burst (every client sending as fast
// as the relay takes it; delivered lines a second and the relay's CPU time per delivered line).
// A run in which any line is lost, altered, duplicated, reordered or carries the wrong sender
// ID is a failed run and gives no figures.
#include <poll.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/Clients.h"
#include "bench/Processes.h"
#include "bench/Wire.h"

namespace vxbench {
namespace {

namespace fs = std::filesystem;

// Main fills this from the command line and clamps the numeric fields before the first relay
// starts; from then on it is passed as const, so all passes of one invocation see the same
// settings.
struct Options {
  std::string chatserver = "build/bin/chatserver";
  std::string relay = "build-bench/bench_relay";
  std::string results = "build-bench/results";
  std::string ncat = "/usr/bin/ncat";
  std::string ngircd = "/usr/sbin/ngircd";
  bool contended = false;  // a second pass of steady runs with all but two cores kept busy
  // Length of a run in seconds. Main keeps it within 0.5 to 600, and a positive BENCH_SECONDS in
  // the environment replaces the value from the command line. The instruction pass cuts its burst
  // to at most 3 s.
  double seconds = 10;
  // Lines a second that each client sends in the steady run, so seven clients at 500 put 3500
  // lines a second into the relay.
  int rate = 500;
  bool lockstep = false;  // steady: every client sends at the same instants
  // No command-line option changes this. The pair pass uses 2 clients whatever the value here, and
  // the per-client goals divide by this field, not by a literal 7.
  int clients = 7;
  // Upper limit of lines that a sender may have on their way in the burst; BurstWindow lowers it
  // for long lines.
  int window = 1024;
  // Used by every pass except the line-size pass, which brings its own lengths. Main raises it to
  // at least kStampedLineLength, because the steady run reads latency out of the line itself.
  std::size_t text_length = 64;
  std::vector<std::string> only;  // relay names to run; all when empty
  std::string perf_output;        // profile the chat server's burst into this perf.data
  bool perf_stat = false;         // count the chat server's instructions and system calls
  bool instructions = false;      // a pass under callgrind: user instructions per delivered line
  bool pair = false;              // a pass with two clients beside the seven
  // Text lengths of the line-size pass: a burst at each, for ours, ncat and the baseline.
  std::vector<std::size_t> line_sizes;
  // How long StartChatServer goes on trying for its fixed port, over all its attempts together.
  int port_wait_seconds = 300;
};

// Raw outcome of one Measure call. A figure of -1 means it was not measured; FiguresOf carries
// that value on and Fixed prints it as "-". When error is set, the runs count as not done,
// whatever the other fields hold.
struct RelayReport {
  std::string name;   // file-name friendly
  std::string label;  // for the table
  Carriage carriage = Carriage::kFrames;
  std::size_t text_length = 0;  // of every line of its runs
  std::string error;            // it could not be run at all
  RunResult steady;
  RunResult burst;
  // Difference of two CPU readings taken around the burst, so start-up, joining and the steady run
  // are not in it.
  double burst_cpu_seconds = -1;
  double steady_syscalls = -1;  // system calls of the relay over the run (perf stat)
  double burst_syscalls = -1;
  long peak_rss_kb = -1;
  long idle_rss_kb = -1;
  long after_rss_kb = -1;  // resident a few seconds after the burst, the clients still joined
  double instructions_per_line = -1;  // user instructions per delivered line (callgrind pass)
  // Free text for the notes of the report. Main appends the reason here when the instruction count
  // of this relay fails.
  std::string note;
};

// Counts of perf stat over one run of the chat server.
struct Counters {
  // The fields stay at -1 when perf did not run or its file has no line for the event, which keeps
  // "not counted" apart from a count of zero.
  double user_instructions = -1;
  double kernel_instructions = -1;
  double syscalls = -1;
};

// Attaches perf to a relay that is already running and has it write comma-separated counts to
// file; perf's own messages go to file.log. It must be paired with StopPerfStat, since perf writes
// the counts when it ends.
Child StartPerfStat(pid_t pid, const std::string& file) {
  Child perf = Spawn({"/usr/bin/perf", "stat", "-x", ",", "-e",
                      "instructions:u,instructions:k,raw_syscalls:sys_enter", "-p",
                      std::to_string(pid), "-o", file},
                     {}, "", file + ".log");
  // perf needs a moment to attach to the process. Load sent before that would be missing from the
  // counts while its lines still entered the division per line.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return perf;
}

// Ends perf first and reads the file afterwards: SIGINT is what makes perf stat write its totals,
// so the file holds no counts before this point.
Counters StopPerfStat(Child& perf, const std::string& file) {
  Counters c;
  // No perf was started, as when StartSyscallCount found no perf program. The counts stay at -1.
  if (perf.pid <= 0) return c;
  Stop(perf, SIGINT, 10000);
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // The count is the first field of a line such as "1234567,,instructions:u,...", from which
    // atof gets 1234567. The heading and blank lines of the file have no comma and are skipped.
    const std::size_t first = line.find(',');
    if (first == std::string::npos) continue;
    const double value = std::atof(line.substr(0, first).c_str());
    // The commas on both sides make the event name match as a whole field, so the user and kernel
    // counts cannot be mixed up.
    if (line.find(",instructions:u,") != std::string::npos) c.user_instructions = value;
    if (line.find(",instructions:k,") != std::string::npos) c.kernel_instructions = value;
    if (line.find(",raw_syscalls:sys_enter,") != std::string::npos) c.syscalls = value;
  }
  return c;
}

// Counts only the relay's system calls: cheap enough to leave on for the measured runs.
Child StartSyscallCount(pid_t pid, const std::string& file) {
  // Without perf the benchmark still runs: the empty Child makes StopPerfStat return -1, and the
  // system call column shows "-".
  if (access("/usr/bin/perf", X_OK) != 0) return Child{};
  Child perf = Spawn({"/usr/bin/perf", "stat", "-x", ",", "-e", "raw_syscalls:sys_enter", "-p",
                      std::to_string(pid), "-o", file},
                     {}, "", file + ".log");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return perf;
}

// Writes the counts per delivered line to stderr as progress output; the tables take their figures
// from the report instead. A run that delivered nothing prints nothing, which also avoids a
// division by zero.
void TellCounters(const char* run, const Counters& c, const RunResult& result) {
  if (result.delivered == 0) return;
  const double n = static_cast<double>(result.delivered);
  std::fprintf(stderr,
               "bench:   %s, chat server per delivered line: %.0f user instructions, %.0f kernel "
               "instructions, %.3f system calls\n",
               run, c.user_instructions / n, c.kernel_instructions / n, c.syscalls / n);
}

// Declared ahead of its definition because Tell uses it before the report section defines it.
std::string Fixed(double v, int decimals);

// The comparison is exact, so "baseline" does not select "baseline-nagle". An empty list selects
// every relay.
bool Wanted(const Options& o, const std::string& name) {
  return o.only.empty() || std::find(o.only.begin(), o.only.end(), name) != o.only.end();
}

// The 1, 5 and 15 minute load averages.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void Sleep(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---------------------------------------------------------------------------------------------
// The relays.

struct Running {
  // The process whose CPU time, memory and system calls are read. It has to be the relay itself,
  // not a wrapper that forks it, or the figures would belong to the wrapper.
  Child child;
  // Set once the relay accepts connections; JoinAll connects the clients to it.
  int port = -1;
  // StartNgircd sets this too, for its configuration and output. ncat and the baseline leave it
  // empty, and then Measure has no folder to remove.
  std::string dir;  // the chat server's own folder (a copy of the program), removed at the end
  // Put in front of the relay's command line (the instruction count runs it under callgrind);
  // such a relay starts and answers many times slower.
  std::vector<std::string> prefix;
};

// Puts the prefix in front, so that the relay's program and options become arguments of the tool
// it runs under. With an empty prefix argv comes back unchanged. argv is taken by value because it
// is edited here.
std::vector<std::string> Prefixed(const Running& r, std::vector<std::string> argv) {
  argv.insert(argv.begin(), r.prefix.begin(), r.prefix.end());
  return argv;
}

// Stretches a waiting limit by 30 for a relay under a prefix. The 1000 tries of the chat server,
// about 10 s at 10 ms each, become 30000, about 5 minutes.
int StartTries(const Running& r, int tries) {
  return r.prefix.empty() ? tries : tries * 30;
}

// Waits up to tries times 10 ms for the relay to listen on port, and notes the port; false as
// soon as it has exited, or when the time is up.
bool WaitUntilListening(Running& r, int port, int tries) {
  // The limit counts only the pauses; the time that the checks take comes on top. Listening is
  // tested before the exit, and an exited relay ends the wait at once, so a port conflict costs
  // little time.
  for (int k = 0; k < tries; ++k) {
    if (ListensOn(r.child.pid, port)) {
      r.port = port;
      return true;
    }
    if (Exited(r.child)) return false;
    Sleep(10);
  }
  return false;
}

// The folder of this run's own temporary files (the relays' output, perf's counts), so that two
// runs on one machine never write over each other's figures.
std::string RunFile(const std::string& name) {
  // The initialiser runs on the first call only, so all later names land in the same folder. If
  // mkdtemp fails, the files go straight into /tmp, where two runs could share names.
  static const std::string folder = [] {
    char dir_template[] = "/tmp/vexlo-bench-run-XXXXXX";
    return mkdtemp(dir_template) != nullptr ? std::string(dir_template) : std::string("/tmp");
  }();
  return folder + "/" + name;
}

// Runs a copy of the server in a fresh folder, which is also where Measure later looks for its log
// Vexlo.txt. Returns true with r.port set, or false with error set; in both cases Measure removes
// the folder.
bool StartChatServer(const Options& o, Running& r, std::string& error) {
  char dir_template[] = "/tmp/vexlo-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) {
    error = "cannot make a temporary folder";
    return false;
  }
  // Noted before any further step can fail, so that Measure also removes the folder after a failed
  // copy or start.
  r.dir = dir_template;
  const fs::path program = fs::path(r.dir) / "chatserver";
  std::error_code ec;
  fs::copy_file(o.chatserver, program, ec);
  if (ec) {
    error = "cannot copy " + o.chatserver + ": " + ec.message();
    return false;
  }
  // Adds read, write and execute for the owner to the bits the copy already has. An error here is
  // not reported on its own; a copy that cannot be executed shows up as a server that fails to
  // start.
  fs::permissions(program, fs::perms::owner_all, fs::perm_options::add, ec);
  // One deadline for all attempts. The widening to 64 bits comes before the multiplication: 300 s
  // are 300000000000 ns, far beyond a 32-bit int.
  const std::int64_t give_up =
      NowNs() + static_cast<std::int64_t>(o.port_wait_seconds) * 1000000000LL;
  bool said = false;
  // Two limits apply: at most 20 starts, and no new start after the deadline. The inner wait for
  // the port obeys the same deadline.
  for (int attempt = 0; attempt < 20 && NowNs() < give_up; ++attempt) {
    // The port is fixed; other test runs may hold it for a while.
    while (!PortFree(SessionPort) && NowNs() < give_up) {
      // The flag lives outside the attempts, so the message appears once however often the port is
      // polled.
      if (!said) std::cerr << "bench: port " << SessionPort << " is in use; waiting for it\n";
      said = true;
      Sleep(1000);
    }
    // The offscreen platform lets the Qt program run without a display, which a benchmark machine
    // may not have.
    r.child = Spawn(Prefixed(r, {program.string()}), {"QT_QPA_PLATFORM=offscreen"}, r.dir,
                    (fs::path(r.dir) / "output.txt").string());
    if (r.child.pid <= 0) {
      error = "cannot start the chat server";
      return false;
    }
    // Up to 1000 checks 10 ms apart, about 10 s, and 30 times that under callgrind.
    if (WaitUntilListening(r, SessionPort, StartTries(r, 1000))) return true;
    // Someone took the port first (the server then runs without a listener): again.
    Stop(r.child, SIGTERM, 10000);
  }
  // Reached when the attempts or the time ran out. The loop has stopped each server it started, so
  // none is left running.
  error = "the chat server never got port " + std::to_string(SessionPort);
  return false;
}

// The port is picked before ncat binds it, so another process may take it in between. For that
// case up to five attempts are made, each with a new port.
bool StartNcat(const Options& o, Running& r, std::string& error) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = PickFreePort();
    r.child = Spawn({o.ncat, "--broker", "-l", "127.0.0.1", std::to_string(port)}, {}, "",
                    RunFile("ncat.txt"));
    // A program that cannot be started will not start on a different port either, so the remaining
    // attempts are dropped.
    if (r.child.pid <= 0) break;
    // 500 checks of 10 ms give ncat about 5 s to listen.
    if (WaitUntilListening(r, port, 500)) return true;
    Stop(r.child, SIGTERM, 5000);
  }
  error = "cannot start " + o.ncat;
  return false;
}

// ngIRCd on a free loopback port with its limits off: no penalties (flood delays), no PAM, DNS
// or ident look-ups, no connection limits, pings far apart.
bool StartNgircd(const Options& o, Running& r, std::string& error) {
  char dir_template[] = "/tmp/vexlo-bench-irc-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) {
    error = "cannot make a temporary folder";
    return false;
  }
  // Noted at once so that Measure removes the folder even when no attempt succeeds.
  r.dir = dir_template;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = PickFreePort();
    // The same file is written anew for each attempt, because the port is part of the
    // configuration.
    const std::string conf = r.dir + "/ngircd.conf";
    {
      // The inner block matters: its end destroys the stream, which flushes and closes the file
      // before ngircd is started and reads it.
      std::ofstream out(conf);
      out << "[Global]\nName = bench.irc\nInfo = relay benchmark\nListen = 127.0.0.1\nPorts = "
          << port << "\nPidFile = " << r.dir << "/ngircd.pid\nMotdPhrase = bench\n"
          << "[Limits]\nMaxConnections = 0\nMaxConnectionsIP = 0\nMaxJoins = 0\n"
          << "MaxPenaltyTime = 0\nPingTimeout = 600\nPongTimeout = 600\n"
          << "[Options]\nDNS = no\nIdent = no\nPAM = no\nRequireAuthPing = no\n";
    }
    // With --nodaemon the server stays in the foreground, so the child's process ID is that of the
    // server, as the CPU and memory readings need.
    r.child = Spawn({o.ngircd, "--nodaemon", "--config", conf}, {}, r.dir, r.dir + "/output.txt");
    if (r.child.pid <= 0) break;
    if (WaitUntilListening(r, port, 500)) return true;
    Stop(r.child, SIGTERM, 5000);
  }
  error = "cannot start " + o.ngircd;
  return false;
}

// Port 0 lets the system choose a free port, so no attempt can collide and no retry is needed. The
// relay then reports its port as a line "port N" on its output, which is read here through a pipe.
bool StartBaseline(const Options& o, bool nagle, Running& r, std::string& error) {
  int out = -1;
  std::vector<std::string> argv = {o.relay, "--port", "0"};
  if (nagle) argv.push_back("--nagle");
  r.child = Spawn(Prefixed(r, argv), {}, "", RunFile("relay.txt"), &out);
  // Both are needed: a running relay without the pipe could not tell its port.
  if (r.child.pid <= 0 || out < 0) {
    error = "cannot start " + o.relay;
    return false;
  }
  std::string text;
  // Collects output until a line break has arrived. Stopping at the first read could cut the
  // number, for instance "port 40" followed by "123". Each turn waits at most 10 ms, so 500 turns
  // are about 5 s.
  for (int k = 0; k < StartTries(r, 500) && text.find('\n') == std::string::npos; ++k) {
    char buffer[64];
    pollfd p{out, POLLIN, 0};
    if (poll(&p, 1, 10) > 0) {
      const ssize_t got = read(out, buffer, sizeof buffer);
      // End of file or an error: nothing more will come. Whatever has been read so far is judged
      // by the check below the loop.
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
  }
  close(out);
  // rfind with position 0 is a test for the prefix only; it does not search the rest of the text.
  if (text.rfind("port ", 0) != 0) {
    error = o.relay + " did not say its port";
    Stop(r.child, SIGTERM, 5000);
    return false;
  }
  // Skips the five characters of "port "; atoi stops at the line break, so "port 40123" and its
  // line break give 40123.
  r.port = std::atoi(text.c_str() + 5);
  return true;
}

// Returns -1 when the file cannot be opened and 0 when it is empty; Measure reports the two cases
// with different notes.
int CountLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return -1;
  int lines = 0;
  std::string line;
  while (std::getline(in, line)) ++lines;
  return lines;
}

// Progress on stderr after each run, with the faults that the run recorded. stdout is left to the
// final tables.
void Tell(const std::string& label, const char* run, const RunResult& result) {
  std::cerr << "bench:   " << run << ": " << result.lines_sent << " lines sent, "
            << result.delivered << " of " << result.expected << " deliveries whole in "
            << Fixed(result.seconds, 2) << " s" << (result.ok ? "" : ", FAILED") << "\n";
  for (const auto& fault : result.faults)
    std::cerr << "bench:     " << label << ": " << fault << "\n";
}

// ---------------------------------------------------------------------------------------------
// One relay: start it, join the clients, the two runs, end it.

// The passes a relay is measured in. kFull: the steady run and the burst, with the seven
// clients. kContended: only the steady run (does the relay still carry the load?). kPair: only
// the burst, with two clients. kInstructions: only the burst, the relay under callgrind, whose
// count of user instructions does not drift with the machine's load (its timings are not
// figures). kLineSize: only the burst, with the seven clients, at one of the line sizes.
enum class Pass { kFull, kContended, kPair, kInstructions, kLineSize };

// The burst's window in lines at a line size: the lines of a sender on their way are bounded
// by count and by their text, at most 4 MiB (the relays copy every line to 7 receivers; past a
// few MiB a window measures the buffers rather than the relay).
int BurstWindow(const Options& o, std::size_t text_length) {
  // 4 << 20 is 4194304 bytes.
  constexpr std::size_t kWindowBytes = 4 << 20;
  const auto by_bytes = static_cast<int>(std::max<std::size_t>(kWindowBytes / text_length, 16));
  return std::min(o.window, by_bytes);
}

// The callgrind command that a relay runs under in the instruction pass; its counts are zeroed
// once the clients have joined and dumped when the burst has been delivered.
std::vector<std::string> CallgrindPrefix(const std::string& out) {
  // The output name is fixed because Measure has to find the dump afterwards. It differs per
  // relay, so one relay's counts are not read as another's.
  return {"/usr/bin/valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, "--dump-instr=no",
          "--compress-strings=no"};
}

// Sends one command, such as --zero or --dump, to the callgrind run with this process ID, and
// waits for the control program to end. True means that it ended normally with status 0.
bool CallgrindControl(pid_t pid, const char* option) {
  Child control = Spawn({"/usr/bin/callgrind_control", option, std::to_string(pid)}, {}, "",
                        RunFile("callgrind-control.txt"));
  int status = 0;
  // 3000 pauses of 10 ms allow about 30 s, since a program under callgrind answers slowly. Exited
  // stores the exit status when the program is done.
  for (int k = 0; k < 3000 && !Exited(control, &status); ++k) Sleep(10);
  // A control program still running after that is killed. Its status is then not a normal exit, so
  // the caller gets false and reports no count.
  if (control.pid > 0 && !Exited(control, &status)) Stop(control, SIGKILL, 1000, &status);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The "totals:" line of a callgrind dump: every instruction counted since the last zero.
double CallgrindTotal(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // The 7 skips "totals:" and atof skips the blank after it. Callgrind counts just instructions
    // by default, so the first number is the one wanted.
    if (line.rfind("totals:", 0) == 0) return std::atof(line.c_str() + 7);
  }
  // Covers both a missing file and a dump without the line; the caller takes only totals above 0.
  return -1;
}

// text_length 0: the lines of the options.
RelayReport Measure(const Options& o, const std::string& name, Pass pass,
                    std::size_t text_length = 0) {
  // Settled first, so that the report, the run specifications and the window all use the real
  // length.
  if (text_length == 0) text_length = o.text_length;
  RelayReport report;
  report.name = name;
  report.text_length = text_length;
  Running r;
  const std::string callgrind_out = RunFile("callgrind-" + name + ".out");
  // Must be set before the relay starts, because the start functions read it. StartChatServer and
  // StartBaseline put it on their command lines; StartNcat and StartNgircd do not, so this pass is
  // meant for the first two, and Main asks for no others.
  if (pass == Pass::kInstructions) r.prefix = CallgrindPrefix(callgrind_out);
  bool started = false;
  // The name picks the start function, the label and the way lines are carried. The chat server
  // and the baseline keep the default, frames, so the clients talk to both in the same way.
  if (name == "vexlo") {
    report.label = "chatserver (ours)";
    started = StartChatServer(o, r, report.error);
  } else if (name == "ncat") {
    report.label = "ncat --broker";
    report.carriage = Carriage::kLines;
    started = StartNcat(o, r, report.error);
  } else if (name == "ngircd") {
    report.label = "ngircd (IRC, one channel)";
    report.carriage = Carriage::kIrc;
    started = StartNgircd(o, r, report.error);
  } else {
    // Any name not matched above ends up here; the list of relays in Main is what keeps the names
    // valid.
    const bool nagle = name == "baseline-nagle";
    report.label = nagle ? "epoll baseline, Nagle on" : "epoll baseline";
    started = StartBaseline(o, nagle, r, report.error);
  }
  std::cerr << "bench: " << report.label
            << (pass == Pass::kLineSize ? ", lines of " + std::to_string(text_length) + " bytes"
                                        : std::string())
            << "..." << std::endl;
  const int client_count = pass == Pass::kPair ? 2 : o.clients;
  if (started) {
    std::vector<Client> clients;
    // If a client cannot join, error is set and both runs are skipped, but the relay is still
    // stopped and its folder removed below.
    if (JoinAll(clients, client_count, r.port, report.carriage, report.error)) {
      // Taken after the joins and before the first line, so it holds the cost of the connections
      // but no traffic. The goal on memory after the burst compares against it.
      report.idle_rss_kb = StatusKb(r.child.pid, "VmRSS");
      // Filled in even for the passes that skip the steady run, because the burst starts as a copy
      // of it.
      RunSpec steady;
      steady.load = Load::kSteady;
      steady.phase = 1;
      steady.seconds = o.seconds;
      steady.rate = o.rate;
      steady.lockstep = o.lockstep;
      steady.text_length = text_length;
      // The full set of counters is taken for the chat server in the full pass, and only on
      // request. In all other cases just the system calls are counted.
      const bool count = name == "vexlo" && o.perf_stat && pass == Pass::kFull;
      const std::string stat_file = RunFile("perf-stat.txt");
      if (pass == Pass::kFull || pass == Pass::kContended) {
        // perf attaches before the load starts and is stopped after it has ended, so that the
        // count covers the whole run. Both runs use the same file: the steady counts must have
        // been read before the burst's perf is started.
        Child stat = count ? StartPerfStat(r.child.pid, stat_file)
                           : StartSyscallCount(r.child.pid, stat_file);
        report.steady = RunLoad(clients, report.carriage, steady);
        Tell(report.label, "steady", report.steady);
        const Counters counted = StopPerfStat(stat, stat_file);
        report.steady_syscalls = counted.syscalls;
        if (count) TellCounters("steady", counted, report.steady);
      }
      if (pass != Pass::kContended) {
        RunSpec burst = steady;
        burst.load = Load::kBurst;
        burst.phase = 2;
        // Follows the length of this pass, not the one in the options, so the window can differ
        // between the rows of the line-size table.
        burst.window = BurstWindow(o, text_length);
        if (pass == Pass::kInstructions) {
          // A shorter burst: under callgrind the relay is some fifty times slower.
          burst.seconds = std::min(o.seconds, 3.0);
          // The lines still on their way when sending stops take much longer to arrive from a
          // relay this slow; with too short a wait they would count as lost.
          burst.drain_seconds = 60;
        }
        // Optional profile of the chat server's burst: 999 samples a second with call stacks. The
        // sampling runs during the same burst whose figures are reported.
        Child perf;
        if (name == "vexlo" && !o.perf_output.empty() && pass == Pass::kFull) {
          perf = Spawn({"/usr/bin/perf", "record", "-F", "999", "--call-graph", "dwarf,16384", "-p",
                        std::to_string(r.child.pid), "-o", o.perf_output},
                       {}, "", o.perf_output + ".log");
          // Time for perf record to attach before the burst begins.
          Sleep(500);
        }
        Child stat;
        // The relay's process is valgrind in the instruction pass, so its system calls would not
        // be comparable; stat is left empty there.
        if (pass != Pass::kInstructions)
          stat = count ? StartPerfStat(r.child.pid, stat_file)
                       : StartSyscallCount(r.child.pid, stat_file);
        // The test of the pass comes first, so callgrind_control is called in that pass only.
        // Zeroing after the joins keeps start-up and joining out of the count.
        const bool zeroed = pass == Pass::kInstructions && CallgrindControl(r.child.pid, "--zero");
        // The two readings enclose nothing but the burst. The second one is taken directly after
        // RunLoad, before output, the callgrind dump or the stop of perf can add to it.
        const double cpu_before = CpuSeconds(r.child.pid);
        report.burst = RunLoad(clients, report.carriage, burst);
        report.burst_cpu_seconds = CpuSeconds(r.child.pid) - cpu_before;
        Tell(report.label, "burst", report.burst);
        if (pass == Pass::kInstructions) {
          // A count is used only if the zeroing and the dump both worked and the burst was good;
          // otherwise it would cover an unknown span or be divided by the wrong number of lines.
          if (zeroed && CallgrindControl(r.child.pid, "--dump") && report.burst.ok &&
              report.burst.delivered > 0) {
            // Callgrind adds ".1" to the file name for the first dump on request. As an example of
            // the division, a total of 14000000 over 70000 delivered lines gives 200 instructions
            // per line.
            const double total = CallgrindTotal(callgrind_out + ".1");
            if (total > 0)
              report.instructions_per_line = total / static_cast<double>(report.burst.delivered);
          }
          // Main copies this note into the relay's full report, since the report of the
          // instruction pass itself is not printed.
          if (report.instructions_per_line < 0) report.note = "callgrind gave no count";
        } else {
          const Counters counted = StopPerfStat(stat, stat_file);
          report.burst_syscalls = counted.syscalls;
          if (count) TellCounters("burst", counted, report.burst);
        }
        // SIGINT makes perf record finish its file properly. Call stacks make that file large, so
        // it gets up to 60 s.
        if (perf.pid > 0) Stop(perf, SIGINT, 60000);
        if (pass == Pass::kFull) {
          // Memory that comes back: the resident size a few seconds after the burst, with the
          // clients still there and nothing left on its way.
          Sleep(3000);
          report.after_rss_kb = StatusKb(r.child.pid, "VmRSS");
        }
      }
      // The peak covers the whole life of the process, so in the full pass it includes both runs.
      // It has to be read before the relay is stopped, while its /proc entry exists.
      report.peak_rss_kb = StatusKb(r.child.pid, "VmHWM");
      // The clients leave first, and the short pause gives the relay time to notice before it gets
      // SIGTERM.
      CloseAll(clients);
      Sleep(100);
    }
  }
  // Outside the branch for a successful start, so that a relay whose clients could not join is
  // ended as well.
  if (r.child.pid > 0) {
    int status = 0;
    // A relay under callgrind gets 60 s instead of 10, because callgrind writes its results when
    // the program ends.
    const bool ended = Stop(r.child, SIGTERM, r.prefix.empty() ? 10000 : 60000, &status);
    if (name == "vexlo" && pass == Pass::kFull) {
      // The log is in the relay's folder, so it must be counted before the folder is removed, and
      // after the server has ended, when no more lines are added.
      const std::string log = (fs::path(r.dir) / "Vexlo.txt").string();
      const int lines = CountLines(log);
      if (!ended) {
        report.note = "did not end on SIGTERM within 10 s";
      } else if (lines < 0) {
        report.note = "wrote no Vexlo.txt";
      } else {
        report.note = "its debug log Vexlo.txt has " + std::to_string(lines) + " lines after " +
                      std::to_string(report.steady.delivered + report.burst.delivered) +
                      " relayed lines";
      }
    }
  }
  if (!r.dir.empty()) {
    std::error_code ec;
    // The form with an error code does not throw, so a file that cannot be removed does not cost
    // the measured figures.
    fs::remove_all(r.dir, ec);
  }
  return report;
}

// ---------------------------------------------------------------------------------------------
// The report.

double Percentile(const std::vector<std::int64_t>& sorted, double q) {
  // An empty list gives -1, the mark for "not measured". The input must be sorted in ascending
  // order.
  if (sorted.empty()) return -1;
  // The index is cut to a whole number, so a real sample is returned and nothing is interpolated.
  // With 1000 samples q = 0.99 gives 989.01, thus index 989, the 990th smallest; q = 1 gives the
  // last one, the maximum.
  const auto at = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1));
  return static_cast<double>(sorted[at]) / 1000.0;  // microseconds
}

// The figures that the tables and goals use, derived from one RelayReport by FiguresOf. A value of
// -1 means that the run failed or was not made; the comparisons below have to test for it before
// they trust a number.
struct Figures {
  bool steady_ok = false, burst_ok = false;
  double throughput = -1;               // delivered lines a second, burst
  double arrival_rate = -1;             // lines a second that arrived whole or not, burst
  double cpu_per_arrival_us = -1;       // relay CPU microseconds per line that arrived, burst
  double cpu_us = -1;                   // relay CPU microseconds per delivered line, burst
  double p50 = -1, p99 = -1, max = -1;  // microseconds, steady
  double steady_rate = -1;              // delivered lines a second, steady
  double rss_mib = -1;
  double after_rss_mib = -1, idle_rss_mib = -1;      // a few seconds after the burst; once joined
  double instructions = -1;                          // user instructions per delivered line
  double syscalls_steady = -1, syscalls_burst = -1;  // relay system calls per delivered line
  bool within_second = false;                        // steady: every line within 1 s
};

// Turns raw results into rates and costs per line. It sorts the report's latencies in place, which
// is why it takes a reference that is not const, and WriteLatencyData depends on that order.
Figures FiguresOf(RelayReport& r) {
  Figures f;
  f.steady_ok = r.error.empty() && r.steady.ok;
  f.burst_ok = r.error.empty() && r.burst.ok;
  // A failed burst leaves all its figures at -1, so it cannot look fast by dropping lines.
  if (f.burst_ok && r.burst.seconds > 0) {
    // For example, 7000000 delivered lines in 10 s are 700000 a second; with 3.5 s of relay CPU
    // the cost is 3500000 us / 7000000 = 0.5 us a line.
    f.throughput = static_cast<double>(r.burst.delivered) / r.burst.seconds;
    f.arrival_rate = static_cast<double>(r.burst.arrived) / r.burst.seconds;
    if (r.burst.arrived > 0)
      f.cpu_per_arrival_us = r.burst_cpu_seconds * 1e6 / static_cast<double>(r.burst.arrived);
    if (r.burst.delivered > 0)
      f.cpu_us = r.burst_cpu_seconds * 1e6 / static_cast<double>(r.burst.delivered);
  }
  if (f.steady_ok) {
    // Percentile and the data file both need ascending order. Only a good steady run is sorted and
    // given percentiles.
    std::sort(r.steady.latencies_ns.begin(), r.steady.latencies_ns.end());
    f.p50 = Percentile(r.steady.latencies_ns, 0.50);
    f.p99 = Percentile(r.steady.latencies_ns, 0.99);
    f.max = Percentile(r.steady.latencies_ns, 1.0);
    if (r.steady.seconds > 0)
      f.steady_rate = static_cast<double>(r.steady.delivered) / r.steady.seconds;
  }
  // Memory does not depend on whether the runs succeeded; it is reported whenever it could be
  // read. The values come in KiB and leave in MiB.
  if (r.peak_rss_kb >= 0) f.rss_mib = static_cast<double>(r.peak_rss_kb) / 1024.0;
  if (r.after_rss_kb >= 0) f.after_rss_mib = static_cast<double>(r.after_rss_kb) / 1024.0;
  if (r.idle_rss_kb >= 0) f.idle_rss_mib = static_cast<double>(r.idle_rss_kb) / 1024.0;
  f.instructions = r.instructions_per_line;
  if (f.steady_ok && r.steady_syscalls >= 0 && r.steady.delivered > 0)
    f.syscalls_steady = r.steady_syscalls / static_cast<double>(r.steady.delivered);
  if (f.burst_ok && r.burst_syscalls >= 0 && r.burst.delivered > 0)
    f.syscalls_burst = r.burst_syscalls / static_cast<double>(r.burst.delivered);
  // The test of delivered against expected is needed beside steady_ok, because a run can be ok
  // with some lines not whole, as Status shows. max is in microseconds, so 1e6 is one second.
  f.within_second =
      f.steady_ok && r.steady.delivered == r.steady.expected && f.max >= 0 && f.max < 1e6;
  return f;
}

// Negative values stand for "not measured" in all of this code and come out as "-", so the tables
// need no test of their own.
std::string Fixed(double v, int decimals) {
  if (v < 0) return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// Three significant digits with an "x": 1.5 against 1.2 gives "1.25x". A missing value on either
// side, or a divisor of 0, gives "-". Callers also pass 1 as the divisor to print a factor that is
// already computed.
std::string Ratio(double ours, double theirs) {
  if (ours < 0 || theirs <= 0) return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%.3gx", ours / theirs);
  return text;
}

// One text for the "runs" column, for example "steady ok; burst ok". An error replaces everything
// else, since no run then counts.
std::string Status(const RelayReport& r) {
  if (!r.error.empty()) return "NOT RUN: " + r.error;
  std::string text;
  auto run = [&text](const char* what, const RunResult& run_result) {
    if (!text.empty()) text += "; ";
    text += what;
    if (run_result.ok) {
      text += " ok";
      // An ok run may still have lines that came broken, out of order or twice. Then the share is
      // added: 9950 whole lines of 10000 give "99.50% of lines arrived whole".
      if (run_result.expected > run_result.delivered || run_result.reordered > 0 ||
          run_result.duplicated > 0)
        text += ", " +
                Fixed(100.0 * static_cast<double>(run_result.delivered) /
                          static_cast<double>(run_result.expected),
                      2) +
                "% of lines arrived whole; " + std::to_string(run_result.broken) + " broken, " +
                std::to_string(run_result.reordered) + " out of order, " +
                std::to_string(run_result.duplicated) + " again";
    } else {
      // Gives the number of faults but quotes just the first, to keep the table cell short; the
      // notes list the recorded ones for the full pass.
      text += " FAILED (" + std::to_string(run_result.fault_count) + " faults";
      if (!run_result.faults.empty()) text += ", first: " + run_result.faults.front();
      text += ")";
    }
  };
  // A run that the pass did not make has no lines and no faults and is left out. A run that failed
  // before its first line still appears through its faults.
  if (r.steady.expected > 0 || r.steady.lines_sent > 0 || !r.steady.faults.empty())
    run("steady", r.steady);
  if (r.burst.expected > 0 || r.burst.lines_sent > 0 || !r.burst.faults.empty())
    run("burst", r.burst);
  return text;
}

void WriteLatencyData(const std::string& path, const std::vector<std::int64_t>& sorted) {
  std::ofstream out(path);
  out << "# one-way latency (us)  fraction of lines at or below\n";
  const std::size_t n = sorted.size();
  // At most 2000 points are written, enough for the curve however many lines were measured.
  const std::size_t points = std::min<std::size_t>(n, 2000);
  for (std::size_t k = 0; k < points; ++k) {
    // Spreads the points evenly from the first sample to the last. With 10001 samples, point 1 is
    // index 10000 / 1999 = 5 and point 1999 is index 10000, the slowest line. A single point is
    // handled apart, as points - 1 would be a division by zero.
    const std::size_t at = points == 1 ? 0 : k * (n - 1) / (points - 1);
    out << static_cast<double>(sorted[at]) / 1000.0 << ' '
        << static_cast<double>(at + 1) / static_cast<double>(n) << '\n';
  }
}

// reports and figures belong together by index. The data files must have been written already,
// under the same names as are built here; true means that gnuplot ended without an error.
bool Plot(const std::string& dir, const std::vector<RelayReport>& reports,
          const std::vector<Figures>& figures) {
  std::ostringstream plots, tails;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    // Without percentiles no data file was written for this relay, and naming it would make
    // gnuplot fail.
    if (figures[i].p50 < 0) continue;
    const std::string file = dir + "/latency-" + reports[i].name + ".dat";
    const std::string title = reports[i].label + " (p99 " + Fixed(figures[i].p99, 0) + " us)";
    plots << (plots.tellp() > 0 ? ", " : "") << "'" << file << "' using 1:2 with lines lw 2 title '"
          << title << "'";
    // The last point has the fraction 1, so 1 - 1 would be 0, which a logarithmic axis cannot
    // show. Adding 1e-9 keeps the value positive; it lies below the axis, which starts at 1e-6.
    tails << (tails.tellp() > 0 ? ", " : "") << "'" << file
          << "' using 1:(1-$2+1e-9) with lines lw 2 title '" << reports[i].label << "'";
  }
  // No relay had latency data. The stream position doubles as the test for whether anything was
  // added.
  if (plots.tellp() == 0) return false;
  // popen goes through a shell, so a missing gnuplot does not fail here but as a non-zero status
  // from pclose. Main has SIGPIPE ignored, so the write below cannot end the benchmark in that
  // case.
  FILE* gnuplot = popen("gnuplot", "w");
  if (gnuplot == nullptr) return false;
  std::ostringstream script;
  script << "set terminal pngcairo size 1200,520 font 'sans,10'\n"
         << "set output '" << dir << "/latency.png'\n"
         << "set multiplot layout 1,2 title 'One-way latency of chat lines at a steady rate, "
            "loopback'\n"
         << "set logscale x\nset format x '10^{%L}'\nset grid\nset xlabel 'latency (us)'\n"
         << "set ylabel 'fraction of lines at or below'\nset key bottom right\n"
         << "set title 'distribution'\nplot " << plots.str() << "\n"
         << "set logscale y\nset format y '10^{%L}'\nset yrange [1e-6:1]\n"
         << "set ylabel 'fraction of lines slower'\nset key top right\n"
         << "set title 'tail'\nplot " << tails.str() << "\n"
         << "unset multiplot\n";
  const std::string text = script.str();
  std::fwrite(text.data(), 1, text.size(), gnuplot);
  // Waits until gnuplot has finished, so the picture is complete when the report links to it.
  return pclose(gnuplot) == 0;
}

}  // namespace

// Parses the options, makes the passes one after another, then builds all tables from the
// collected reports. Returns 0 when all runs were good, 1 when one failed or could not be made,
// and 2 for an unknown argument. A missed goal does not change the result.
int Main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument and moves i past it, so each branch may call it once only. At the
    // end of the line it gives an empty string, which the number conversions read as 0 and the
    // clamps below raise to the minimum.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--chatserver") {
      o.chatserver = value();
    } else if (arg == "--relay") {
      o.relay = value();
    } else if (arg == "--results") {
      o.results = value();
    } else if (arg == "--ncat") {
      o.ncat = value();
    } else if (arg == "--seconds") {
      o.seconds = std::atof(value().c_str());
    } else if (arg == "--rate") {
      o.rate = std::atoi(value().c_str());
    } else if (arg == "--window") {
      o.window = std::atoi(value().c_str());
    } else if (arg == "--text") {
      o.text_length = static_cast<std::size_t>(std::atoi(value().c_str()));
    } else if (arg == "--only") {
      std::istringstream names(value());
      std::string name;
      while (std::getline(names, name, ',')) o.only.push_back(name);
    } else if (arg == "--perf") {
      o.perf_output = value();
    } else if (arg == "--lockstep") {
      o.lockstep = true;
    } else if (arg == "--perf-stat") {
      o.perf_stat = true;
    } else if (arg == "--ngircd") {
      o.ngircd = value();
    } else if (arg == "--contended") {
      o.contended = true;
    } else if (arg == "--instructions") {
      o.instructions = true;
    } else if (arg == "--pair") {
      o.pair = true;
    } else if (arg == "--line-sizes") {
      std::istringstream sizes(value());
      std::string size;
      while (std::getline(sizes, size, ','))
        o.line_sizes.push_back(static_cast<std::size_t>(std::atol(size.c_str())));
    } else {
      std::cerr << "usage: vexlo_bench [--chatserver PATH] [--relay PATH] [--results DIR]\n"
                   "  [--ncat PATH] [--seconds S] [--rate LINES] [--window LINES] [--text BYTES]\n"
                   "  [--ngircd PATH] [--only vexlo,ncat,ngircd,baseline,baseline-nagle]\n"
                   "  [--perf perf.data] [--perf-stat] [--lockstep] [--contended]\n"
                   "  [--instructions] [--pair] [--line-sizes BYTES,BYTES,...]\n";
      // Left before any relay is started or file written.
      return 2;
    }
  }
  // Read after the command line, so it wins over --seconds. A value that is not a positive number
  // is ignored.
  if (const char* s = std::getenv("BENCH_SECONDS"); s != nullptr && std::atof(s) > 0)
    o.seconds = std::atof(s);
  o.seconds = std::clamp(o.seconds, 0.5, 600.0);
  o.rate = std::clamp(o.rate, 1, 100000);
  o.window = std::clamp(o.window, 1, 1 << 20);
  // A line needs a receiver besides its sender, hence at least two. The upper limit of seven fits
  // the player IDs 1 to 7, with 0 left to the server.
  o.clients = std::clamp(o.clients, 2, 7);
  // The steady runs measure latency: their lines carry their send time.
  o.text_length = std::clamp<std::size_t>(o.text_length, kStampedLineLength, kMaxLineLength);
  // The lower limit is smaller than for text_length: these lengths are used in bursts only, which
  // need no send time in the line.
  for (auto& size : o.line_sizes) size = std::clamp(size, kMinLineLength, kMaxLineLength);
  // Writing to a relay that has closed its connection then returns an error, which can be reported
  // as a fault, instead of ending the whole benchmark.
  signal(SIGPIPE, SIG_IGN);

  // Read before the first relay runs, so it shows what other work the machine had.
  const std::string load_before = LoadAverage();
  std::vector<RelayReport> reports;
  // These names are keys: --only, Measure and the look-ups for the ratios and goals compare
  // against them, so a changed name must be changed in all those places.
  constexpr const char* kRelays[] = {"vexlo", "ncat", "ngircd", "baseline", "baseline-nagle"};
  for (const char* name : kRelays) {
    if (Wanted(o, name)) reports.push_back(Measure(o, name, Pass::kFull));
  }
  // Two clients: the burst again, for the relays that the goals compare.
  std::vector<RelayReport> pairs;
  if (o.pair) {
    for (const char* name : {"vexlo", "ncat", "baseline"}) {
      if (Wanted(o, name)) pairs.push_back(Measure(o, name, Pass::kPair));
    }
  }
  // The burst at each line size, for ours, ncat and the baseline, every relay started afresh.
  std::vector<RelayReport> sized;
  // Sizes in the outer loop and relays in the inner one keep the rows of a size next to each
  // other. The table below relies on that to find the end of each block.
  for (std::size_t size : o.line_sizes) {
    for (const char* name : {"vexlo", "ncat", "baseline"}) {
      if (Wanted(o, name)) sized.push_back(Measure(o, name, Pass::kLineSize, size));
    }
  }
  // User instructions per delivered line, under callgrind.
  if (o.instructions) {
    if (access("/usr/bin/valgrind", X_OK) != 0) {
      std::cerr << "bench: no /usr/bin/valgrind: instructions not counted\n";
    } else {
      // Only relays that had their full pass are counted, because the result is stored in that
      // report. Of the extra run just the instruction count is kept; its timings, taken under
      // callgrind, are dropped.
      for (auto& r : reports) {
        if (r.name != "vexlo" && r.name != "baseline") continue;
        const RelayReport counted = Measure(o, r.name, Pass::kInstructions);
        r.instructions_per_line = counted.instructions_per_line;
        if (!counted.error.empty() || counted.instructions_per_line < 0) {
          const std::string why = !counted.error.empty() ? counted.error : counted.note;
          r.note += (r.note.empty() ? "" : "; ") + std::string("instruction count: ") + why;
        }
      }
    }
  }
  // The contended pass: busy processes on all but two of the machine's cores, and every relay's
  // steady run again.
  std::vector<RelayReport> contended;
  int busy_count = 0;
  std::string load_contended;
  if (o.contended) {
    // 16 CPUs give 14 busy processes. On two CPUs or fewer, or when the number is unknown and
    // reported as 0, the maximum keeps one.
    busy_count = std::max(1, static_cast<int>(std::thread::hardware_concurrency()) - 2);
    std::vector<pid_t> busy;
    for (int k = 0; k < busy_count; ++k) {
      const pid_t pid = fork();
      if (pid == 0) {
        // A busy process: spins until it is killed.
        volatile unsigned long spin = 0;
        // The child never leaves this loop, so it cannot run on into the benchmark's own code.
        // volatile makes each step a real memory access, so the loop is not optimised away.
        for (;;) spin = spin + 1;
      }
      // A failed fork returns -1, which must not get into the list: kill with -1 would signal
      // every process that the user may signal.
      if (pid > 0) busy.push_back(pid);
    }
    std::cerr << "bench: contended pass, " << busy.size() << " busy processes" << std::endl;
    // Lets the busy processes get going before the load average is read and the first relay
    // starts.
    Sleep(1000);
    load_contended = LoadAverage();
    for (const char* name : kRelays) {
      if (Wanted(o, name)) contended.push_back(Measure(o, name, Pass::kContended));
    }
    for (pid_t pid : busy) {
      // SIGKILL ends the loops at once, and waitpid collects each process so that none stays
      // behind as a zombie.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  std::vector<Figures> figures;
  // Has to come before the data files are written, because this call sorts the latencies. From
  // here on figures[i] belongs to reports[i].
  for (auto& r : reports) figures.push_back(FiguresOf(r));

  std::error_code ec;
  // The folder may exist already, which is no error. The error code keeps a failure from throwing.
  fs::create_directories(o.results, ec);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    if (figures[i].p50 >= 0)
      WriteLatencyData(o.results + "/latency-" + reports[i].name + ".dat",
                       reports[i].steady.latencies_ns);
  }

  // The table, on the terminal and as markdown.
  std::ostringstream md;
  md << "| relay | delivered lines/s (burst) | relay CPU per delivered line (us) | user "
        "instructions per delivered line (callgrind) | p50 (us) | p99 (us) | max (us) | peak RSS "
        "(MiB) | RSS 3 s after the burst (MiB) | steady load (lines/s) | system calls per "
        "delivered line (burst / steady) | runs |\n"
     << "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n";
  // One buffer for the rows of all terminal tables. snprintf cuts a row that is too long, so a
  // long label cannot write past it.
  char line[512];
  std::ostringstream tty;
  // Shared by the heading, the relay rows and the ratio rows, which keeps the columns aligned.
  // Every use must pass nine strings.
  const char* const kRow = "%-26s %12s %10s %10s %9s %9s %9s %9s %9s\n";
  std::snprintf(line, sizeof line, kRow, "relay", "lines/s", "CPU us/ln", "instr/ln", "p50 us",
                "p99 us", "max us", "RSS MiB", "after MiB");
  tty << line;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const Figures& f = figures[i];
    std::snprintf(line, sizeof line, kRow, reports[i].label.c_str(), Fixed(f.throughput, 0).c_str(),
                  Fixed(f.cpu_us, 3).c_str(), Fixed(f.instructions, 0).c_str(),
                  Fixed(f.p50, 0).c_str(), Fixed(f.p99, 0).c_str(), Fixed(f.max, 0).c_str(),
                  Fixed(f.rss_mib, 1).c_str(), Fixed(f.after_rss_mib, 1).c_str());
    tty << line;
    md << "| " << reports[i].label << " | " << Fixed(f.throughput, 0) << " | " << Fixed(f.cpu_us, 3)
       << " | " << Fixed(f.instructions, 0) << " | " << Fixed(f.p50, 0) << " | " << Fixed(f.p99, 0)
       << " | " << Fixed(f.max, 0) << " | " << Fixed(f.rss_mib, 1) << " | "
       << Fixed(f.after_rss_mib, 1) << " | " << Fixed(f.steady_rate, 0) << " | "
       << Fixed(f.syscalls_burst, 4) << " / " << Fixed(f.syscalls_steady, 3) << " | "
       << Status(reports[i]) << " |\n";
  }
  // Returns null when the relay was not run in that pass. The pointer leads into the vector of
  // figures, so that vector must not grow while it is in use.
  auto find_in = [](const std::vector<RelayReport>& in, const std::vector<Figures>& in_figures,
                    const std::string& name) -> const Figures* {
    for (std::size_t i = 0; i < in.size(); ++i)
      if (in[i].name == name) return &in_figures[i];
    return nullptr;
  };
  auto find = [&](const std::string& name) { return find_in(reports, figures, name); };
  const Figures* ours = find("vexlo");
  // Each ratio is ours divided by theirs: above 1x is better for lines a second, below 1x is
  // better for the costs, latencies and memory.
  for (const char* other : {"ncat", "ngircd", "baseline"}) {
    const Figures* theirs = find(other);
    if (ours == nullptr || theirs == nullptr) continue;
    const std::string label = std::string("ours / ") + other;
    // The last column, memory after the burst, gets an empty string because no ratio is made for
    // it.
    std::snprintf(
        line, sizeof line, kRow, label.c_str(), Ratio(ours->throughput, theirs->throughput).c_str(),
        Ratio(ours->cpu_us, theirs->cpu_us).c_str(),
        Ratio(ours->instructions, theirs->instructions).c_str(),
        Ratio(ours->p50, theirs->p50).c_str(), Ratio(ours->p99, theirs->p99).c_str(),
        Ratio(ours->max, theirs->max).c_str(), Ratio(ours->rss_mib, theirs->rss_mib).c_str(), "");
    tty << line;
    md << "| *" << label << "* | " << Ratio(ours->throughput, theirs->throughput) << " | "
       << Ratio(ours->cpu_us, theirs->cpu_us) << " | "
       << Ratio(ours->instructions, theirs->instructions) << " | " << Ratio(ours->p50, theirs->p50)
       << " | " << Ratio(ours->p99, theirs->p99) << " | " << Ratio(ours->max, theirs->max) << " | "
       << Ratio(ours->rss_mib, theirs->rss_mib) << " | | | | |\n";
  }

  // Two clients.
  std::vector<Figures> pair_figures;
  for (auto& r : pairs) pair_figures.push_back(FiguresOf(r));
  std::ostringstream pair_md, pair_tty;
  const Figures* ours_pair = find_in(pairs, pair_figures, "vexlo");
  // How far the burst's delivered lines a second rise from two clients to seven.
  auto rise = [&](const std::string& name) {
    // For example, 300000 lines a second with two clients and 900000 with seven give a rise of 3.
    // It is -1 when either pass is missing or failed, and the test for 0 guards the division.
    const Figures* two = find_in(pairs, pair_figures, name);
    const Figures* seven = find(name);
    if (two == nullptr || seven == nullptr || two->throughput <= 0 || seven->throughput < 0)
      return -1.0;
    return seven->throughput / two->throughput;
  };
  if (!pairs.empty()) {
    pair_md << "## Two clients: the burst\n\n"
            << "| relay | delivered lines/s | per client, against seven clients | rise from two "
               "to seven clients (lines/s with seven / with two) | relay CPU per delivered line "
               "(us) | runs |\n"
            << "|---|---:|---:|---:|---:|---|\n";
    const char* const kPairRow = "%-26s %12s %12s %10s %10s\n";
    std::snprintf(line, sizeof line, kPairRow, "two clients", "lines/s", "per client", "rise 2->7",
                  "CPU us/ln");
    pair_tty << line;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const Figures& f = pair_figures[i];
      // The same relay's full pass, for the comparison per client: 300000 / 2 = 150000 against
      // 900000 / 7 = 128571 prints "1.17x". A failed pair run stays negative when halved and so
      // prints "-".
      const Figures* seven = find(pairs[i].name);
      // Delivered lines a second per client with two, as a ratio to the same with seven.
      const std::string per_client =
          seven == nullptr ? "-" : Ratio(f.throughput / 2, seven->throughput / o.clients);
      // The divisor 1 turns the factor into text; the -1 of a missing rise becomes "-".
      const std::string risen = Ratio(rise(pairs[i].name), 1);
      pair_md << "| " << pairs[i].label << " | " << Fixed(f.throughput, 0) << " | " << per_client
              << " | " << risen << " | " << Fixed(f.cpu_us, 3) << " | " << Status(pairs[i])
              << " |\n";
      std::snprintf(line, sizeof line, kPairRow, pairs[i].label.c_str(),
                    Fixed(f.throughput, 0).c_str(), per_client.c_str(), risen.c_str(),
                    Fixed(f.cpu_us, 3).c_str());
      pair_tty << line;
    }
  }

  // The line sizes: one block of rows for each, ours beside ncat and the baseline.
  std::vector<Figures> sized_figures;
  for (auto& r : sized) sized_figures.push_back(FiguresOf(r));
  std::ostringstream sized_md, sized_tty;
  if (!sized.empty()) {
    sized_md << "## Line sizes: the burst with " << o.clients << " clients\n\n"
             << "| text bytes per line | relay | delivered lines/s | relayed MB/s (text) | "
                "relay CPU per delivered line (us) | relay CPU per relayed byte (ns) | peak RSS "
                "(MiB) | runs |\n"
             << "|---:|---|---:|---:|---:|---:|---:|---|\n";
    const char* const kSizedRow = "%7s %-26s %12s %9s %10s %10s %9s\n";
    std::snprintf(line, sizeof line, kSizedRow, "bytes", "line sizes", "lines/s", "MB/s",
                  "CPU us/ln", "CPU ns/B", "RSS MiB");
    sized_tty << line;
    // Bytes count the text of every line that arrived, whole or not: a byte relay moves the
    // bytes of the lines it cuts too.
    auto per_byte = [](const Figures& f, std::size_t size) {
      // Microseconds times 1000 are nanoseconds: 0.64 us for a line of 64 bytes is 10 ns a byte.
      // The -1 is passed on as it is, as scaling it would lose the mark.
      return f.cpu_per_arrival_us < 0 ? -1.0
                                      : f.cpu_per_arrival_us * 1000.0 / static_cast<double>(size);
    };
    auto mb_per_second = [](const Figures& f, std::size_t size) {
      // In units of 1000000 bytes: 500000 lines a second of 64 bytes are 32 MB/s.
      return f.arrival_rate < 0 ? -1.0 : f.arrival_rate * static_cast<double>(size) / 1e6;
    };
    for (std::size_t i = 0; i < sized.size(); ++i) {
      const Figures& f = sized_figures[i];
      const std::size_t size = sized[i].text_length;
      const std::string bytes = std::to_string(size);
      sized_md << "| " << bytes << " | " << sized[i].label << " | " << Fixed(f.throughput, 0)
               << " | " << Fixed(mb_per_second(f, size), 1) << " | " << Fixed(f.cpu_us, 3) << " | "
               << Fixed(per_byte(f, size), 3) << " | " << Fixed(f.rss_mib, 1) << " | "
               << Status(sized[i]) << " |\n";
      std::snprintf(line, sizeof line, kSizedRow, bytes.c_str(), sized[i].label.c_str(),
                    Fixed(f.throughput, 0).c_str(), Fixed(mb_per_second(f, size), 1).c_str(),
                    Fixed(f.cpu_us, 3).c_str(), Fixed(per_byte(f, size), 3).c_str(),
                    Fixed(f.rss_mib, 1).c_str());
      sized_tty << line;
      // After the last relay of a size: ours against the others at that size.
      if (i + 1 < sized.size() && sized[i + 1].text_length == size) continue;
      const Figures* ours_sized = nullptr;
      for (std::size_t k = 0; k < sized.size(); ++k)
        if (sized[k].text_length == size && sized[k].name == "vexlo")
          ours_sized = &sized_figures[k];
      // Without a chat server run at this size there is nothing to compare, and the condition on
      // ours_sized ends the loop before it starts.
      for (std::size_t k = 0; k < sized.size() && ours_sized != nullptr; ++k) {
        if (sized[k].text_length != size || sized[k].name == "vexlo") continue;
        const Figures& theirs = sized_figures[k];
        const std::string label = "ours / " + sized[k].name;
        const std::string lines = Ratio(ours_sized->throughput, theirs.throughput);
        // Both relays carried lines of the same length, so the ratio of the arrival rates is also
        // the ratio of the MB/s.
        const std::string mb = Ratio(ours_sized->arrival_rate, theirs.arrival_rate);
        const std::string cpu = Ratio(ours_sized->cpu_us, theirs.cpu_us);
        const std::string cpu_byte =
            Ratio(ours_sized->cpu_per_arrival_us, theirs.cpu_per_arrival_us);
        const std::string rss = Ratio(ours_sized->rss_mib, theirs.rss_mib);
        sized_md << "| " << bytes << " | *" << label << "* | " << lines << " | " << mb << " | "
                 << cpu << " | " << cpu_byte << " | " << rss << " | |\n";
        std::snprintf(line, sizeof line, kSizedRow, bytes.c_str(), label.c_str(), lines.c_str(),
                      mb.c_str(), cpu.c_str(), cpu_byte.c_str(), rss.c_str());
        sized_tty << line;
      }
    }
  }

  std::ostringstream goals;
  // The goals are about the chat server, so without its full pass, as with --only ncat, this list
  // is skipped.
  if (ours != nullptr) {
    // known says whether both figures exist. When it is false, met is ignored; that matters
    // because the callers compute met from figures that may be -1.
    auto goal = [&goals](const std::string& what, bool known, bool met, const std::string& value) {
      goals << "- " << what << ": " << value << " — "
            << (!known ? "not measured"
                : met  ? "met"
                       : "MISSED")
            << "\n";
    };
    const Figures* base = find("baseline");
    const Figures* nc = find("ncat");
    if (nc != nullptr)
      goal("burst throughput at least that of ncat", ours->throughput >= 0 && nc->throughput > 0,
           ours->throughput >= nc->throughput, Ratio(ours->throughput, nc->throughput));
    if (base != nullptr) {
      // With a baseline of 0.8 us a line the limit is 1.0 us. The test for a baseline above 0
      // marks the goal as not measured when there is nothing to compare with.
      goal("relay CPU per delivered line at most 1.25x the baseline's",
           ours->cpu_us >= 0 && base->cpu_us > 0, ours->cpu_us <= 1.25 * base->cpu_us,
           Ratio(ours->cpu_us, base->cpu_us));
      goal("user instructions per delivered line at most 1.3x the baseline's",
           ours->instructions >= 0 && base->instructions > 0,
           ours->instructions <= 1.3 * base->instructions,
           Ratio(ours->instructions, base->instructions));
      goal("p99 one-way latency at the steady rate at most 1.1x the baseline's",
           ours->p99 >= 0 && base->p99 > 0, ours->p99 <= 1.1 * base->p99,
           Ratio(ours->p99, base->p99));
    }
    goal("peak RSS of the chat server window under 96 MiB", ours->rss_mib >= 0, ours->rss_mib < 96,
         Fixed(ours->rss_mib, 1) + " MiB");
    // A server with 40 MiB once joined may hold up to 56 MiB here; more would mean that it keeps
    // the buffers of the burst.
    goal("resident size 3 s after the burst within 16 MiB of the size once joined",
         ours->after_rss_mib >= 0 && ours->idle_rss_mib >= 0,
         ours->after_rss_mib <= ours->idle_rss_mib + 16,
         Fixed(ours->after_rss_mib, 1) + " MiB against " + Fixed(ours->idle_rss_mib, 1) + " MiB");
    // Both the chat server and the baseline need a pair pass. ncat's rise is shown for information
    // and takes no part in the decision.
    if (ours_pair != nullptr && find_in(pairs, pair_figures, "baseline") != nullptr) {
      const double ours_rise = rise("vexlo"), base_rise = rise("baseline"),
                   ncat_rise = rise("ncat");
      goal(
          "delivered lines a second rise from two to seven clients at least 0.8 of the "
          "baseline's rise",
          ours_rise >= 0 && base_rise > 0, ours_rise >= 0.8 * base_rise,
          Ratio(ours_rise, base_rise) + " (ours " + Ratio(ours_rise, 1) + ", baseline " +
              Ratio(base_rise, 1) + ", ncat " + Ratio(ncat_rise, 1) + ")");
    }
    if (ours_pair != nullptr) {
      // Within noise: a tenth below counts as the same.
      const double per_client_pair = ours_pair->throughput / 2;
      // Divides by the configured number of clients; with 128571 lines a second per client here,
      // the pair passes from 115714 up.
      const double per_client_seven = ours->throughput / o.clients;
      goal(
          "two clients: delivered lines a second per client at least those with seven, within "
          "a tenth",
          ours_pair->throughput >= 0 && ours->throughput > 0,
          per_client_pair >= 0.9 * per_client_seven, Ratio(per_client_pair, per_client_seven));
    }
    // The limit of 0.05 means fewer than one system call for every 20 delivered lines, which a
    // relay reaches only by handling many lines per call.
    goal("system calls per delivered line under 0.05 in the burst", ours->syscalls_burst >= 0,
         ours->syscalls_burst < 0.05, Fixed(ours->syscalls_burst, 4));
  }

  // The contended pass.
  std::ostringstream contended_md, contended_tty;
  std::vector<Figures> contended_figures;
  for (auto& r : contended) contended_figures.push_back(FiguresOf(r));
  if (!contended.empty()) {
    contended_md << "## Contended: the steady runs with " << busy_count << " busy processes on "
                 << std::thread::hardware_concurrency() << " CPUs (load average " << load_contended
                 << ")\n\n"
                 << "| relay | carries the steady load (every line, each within 1 s) | "
                    "delivered lines/s | p50 (us) | p99 (us) | max (us) | runs |\n"
                 << "|---|---|---:|---:|---:|---:|---|\n";
    std::snprintf(line, sizeof line, "%-26s %8s %12s %9s %9s %9s\n", "contended", "carries",
                  "lines/s", "p50 us", "p99 us", "max us");
    contended_tty << line;
    for (std::size_t i = 0; i < contended.size(); ++i) {
      const Figures& f = contended_figures[i];
      // "NO" covers a failed run, lines that did not arrive whole and a slowest line of 1 s or
      // more.
      const char* carries = f.within_second ? "yes" : "NO";
      contended_md << "| " << contended[i].label << " | " << carries << " | "
                   << Fixed(f.steady_rate, 0) << " | " << Fixed(f.p50, 0) << " | "
                   << Fixed(f.p99, 0) << " | " << Fixed(f.max, 0) << " | " << Status(contended[i])
                   << " |\n";
      std::snprintf(line, sizeof line, "%-26s %8s %12s %9s %9s %9s\n", contended[i].label.c_str(),
                    carries, Fixed(f.steady_rate, 0).c_str(), Fixed(f.p50, 0).c_str(),
                    Fixed(f.p99, 0).c_str(), Fixed(f.max, 0).c_str());
      contended_tty << line;
    }
    for (std::size_t i = 0; i < contended.size(); ++i) {
      if (contended[i].name != "vexlo") continue;
      const Figures& f = contended_figures[i];
      // Written without the goal helper, so a run without figures counts as missed here, not as
      // unmeasured.
      goals << "- contended: the chat server carries the steady load, every line within 1 s: "
            << (f.within_second ? "met" : "MISSED") << "\n"
            << "- contended: p99 one-way latency at the steady rate under 1 ms: " << Fixed(f.p99, 0)
            << " us — " << (f.p99 >= 0 && f.p99 < 1000 ? "met" : "MISSED") << "\n";
    }
  }

  std::ostringstream notes;
  // Zeroed first, so the strings are empty and not random if uname fails.
  utsname machine{};
  uname(&machine);
  // Records the conditions of the run beside the figures. The second load average is read here,
  // after all passes have ended.
  notes << "- " << o.clients << " clients; lines of " << o.text_length << " text bytes; runs of "
        << Fixed(o.seconds, 1) << " s; steady rate " << o.rate << " lines/s per client"
        << (o.lockstep ? ", every client sending at the same instants"
                       : ", the clients' ticks spread evenly over the period")
        << "; burst window " << o.window << " lines per sender; "
        << std::thread::hardware_concurrency() << " CPUs, " << machine.sysname << " "
        << machine.release << "; load average " << load_before << " before the runs, "
        << LoadAverage() << " after (other work on the machine slows every relay).\n"
        << "- A delivered line is one chat line arriving intact at one client. The chat server and "
           "the baseline take each line as 8 frames (one per player ID 0..7, as the chat client "
           "sends it) and deliver 7 (to the 6 others and back to the sender; the one for ID 0 "
           "stays on the server); ncat takes it once as a text line and delivers it to the 6 "
           "others.\n"
        << "- Relay CPU is user + system time from /proc/<pid>/stat over the burst; peak RSS is "
           "VmHWM from /proc/<pid>/status; the RSS after the burst is VmRSS 3 s after its last "
           "line arrived, the clients still joined.\n"
        << "- User instructions per delivered line: a burst of its own (at most 3 s) with the "
           "relay under callgrind, counted from once the clients had joined until the last line "
           "had arrived, every thread of the process, start-up left out. It drifts far less "
           "than a time, but not nil: how many lines each read brings depends on the timing, "
           "and a relay that reads in large batches (the baseline) counts fewer per line when "
           "its clients get ahead of it. A large copy counts about one instruction per byte (glibc "
           "copies blocks of some KiB with rep movsb, and callgrind counts each of its steps).\n";
  if (!o.line_sizes.empty())
    notes << "- Line sizes: the burst alone with " << o.clients
          << " clients at each text length, every relay started afresh for each (its peak RSS "
             "is that run's); at most "
          << o.window
          << " lines or 4 MiB of text of each sender on their way, whichever is less. MB/s and "
             "the CPU per byte count the text of every line that arrived, whole or not (not the "
             "10 bytes of frame and 4 of block length around it, nor ncat's line break). Lines "
             "shorter than "
          << kStampedLineLength
          << " bytes carry no send time. ncat passes bytes on as they come: a line that another "
             "client's bytes cut arrives broken and does not count.\n";
  // Just the full passes are listed. The branches depend on whether the memory with joined clients
  // could be read, so a relay that never started adds a line only if it has a note.
  for (const auto& r : reports) {
    if (r.idle_rss_kb >= 0)
      notes << "- " << r.label << ": " << Fixed(static_cast<double>(r.idle_rss_kb) / 1024.0, 1)
            << " MiB resident once the clients had joined" << (r.note.empty() ? "" : "; " + r.note)
            << ".\n";
    else if (!r.note.empty())
      notes << "- " << r.label << ": " << r.note << ".\n";
    // Lists the recorded faults of both runs, where the table quotes only the first one.
    for (const auto* run : {&r.steady, &r.burst})
      for (const auto& fault : run->faults) notes << "  - fault: " << fault << "\n";
  }

  // After the data files and before the report, which links the picture only if it was made.
  const bool plotted = Plot(o.results, reports, figures);
  std::ofstream out(o.results + "/results.md");
  out << "# Relay benchmark\n\n" << md.str() << "\n" << goals.str() << "\n" << notes.str();
  if (!pairs.empty()) out << "\n" << pair_md.str();
  if (!sized.empty()) out << "\n" << sized_md.str();
  if (!contended.empty()) out << "\n" << contended_md.str();
  if (plotted) out << "\n![latency](latency.png)\n";
  // Closed before the path is printed, so the file is complete when the reader sees its name.
  out.close();

  // Results go to stdout while progress went to stderr, so the tables can be redirected on their
  // own.
  std::cout << "\n" << tty.str() << "\n";
  for (const auto& r : reports) std::cout << r.label << ": " << Status(r) << "\n";
  if (!pairs.empty()) {
    std::cout << "\n" << pair_tty.str() << "\n";
    for (const auto& r : pairs) std::cout << r.label << " (two clients): " << Status(r) << "\n";
  }
  if (!sized.empty()) {
    std::cout << "\n" << sized_tty.str() << "\n";
    for (const auto& r : sized)
      std::cout << r.label << " (lines of " << r.text_length << " bytes): " << Status(r) << "\n";
  }
  if (!contended.empty()) {
    std::cout << "\n" << contended_tty.str() << "\n";
    for (const auto& r : contended) std::cout << r.label << " (contended): " << Status(r) << "\n";
  }
  std::cout << "\n"
            << goals.str() << "\nTable: " << fs::absolute(o.results + "/results.md").string()
            << "\n";
  if (plotted) {
    std::cout << "Plot:  " << fs::absolute(o.results + "/latency.png").string() << "\n";
  } else {
    std::cout << "Plot:  not written (gnuplot missing or no latency data)\n";
  }
  // Each pass is judged by the runs it makes: both for the full pass, the steady one for the
  // contended pass, the burst for two clients and for the line sizes. The instruction pass has no
  // part in it; its failure shows up as a note.
  bool all_ok = true;
  for (const auto& f : figures) all_ok = all_ok && f.steady_ok && f.burst_ok;
  for (const auto& f : contended_figures) all_ok = all_ok && f.steady_ok;
  for (const auto& f : pair_figures) all_ok = all_ok && f.burst_ok;
  for (const auto& f : sized_figures) all_ok = all_ok && f.burst_ok;
  return all_ok ? 0 : 1;
}

}  // namespace vxbench

int main(int argc, char** argv) {
  return vxbench::Main(argc, argv);
}
