// skelcastProbe: checks a capture server without Maya. Connects, announces
// the protocol version, shows the server's version and channel list, then
// polls the channel values at a chosen rate as a live table or as CSV, or
// records one user slot as a BVH take.
#include <getopt.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "server/core/skeleton.h"
#include "tools/bvh_take.h"
#include "tools/probe_client.h"

namespace {

constexpr const char* kProgram = "skelcastProbe";
constexpr double kDefaultRate = 30.0;  // polls per second
// Slower than this, the server's one-second idle rule would drop the probe
// between polls; recording mode keeps the connection instead.
constexpr double kIdleSafePeriod = 0.8;  // seconds

// A take is polled this many times per sensor frame, so no sensor frame
// (30 a second, with jitter) falls between two polls; unchanged poses are
// the same frame and are not written twice.
constexpr double kBvhPollRate = 3.0 / Bvh::kFrameTime;  // polls per second

// Exit statuses, one per kind of failure, for scripts.
enum Exit {
  // The numbers are written out because the usage text repeats them and scripts test them. A new
  // kind needs a number of its own, a line in usage() and, if it comes from the client, a case in
  // exitFor().
  kOk = 0, kUsage = 1, kConnect = 2, kServerError = 3, kDropped = 4, kMismatch = 5, kBadReply = 6, kNoTake = 7,
};

// Set by Ctrl-C (or a plain kill): the take is finished and written.
volatile std::sig_atomic_t stopRequested = 0;
// A signal handler may interrupt the program anywhere, so it only stores the flag. The recording
// loop tests the flag at the top of each pass, and the printing and file writing happen there and
// after it.
void requestStop(int) { stopRequested = 1; }

// --help prints this to stdout and returns kOk; a bad command line prints it to stderr and returns
// kUsage. The rates and the protocol number are filled in from constants, but the 1.25 polls/s in
// the text is 1 / kIdleSafePeriod = 1 / 0.8 worked out by hand, so change the two together.
void usage(FILE* out) {
  std::fprintf(out,
               "Usage: %s [options] host:port\n"
               "Connects to a Skelcast capture server, shows its version and channels,\n"
               "then polls the channel values (CMD_DATA).\n"
               "\n"
               "  -n, --count N       stop after N polls (default: no limit)\n"
               "  -d, --duration S    stop after S seconds (default: no limit)\n"
               "  -r, --rate HZ       polls per second (default %.0f; 0 = as fast as possible)\n"
               "  -c, --csv [FILE]    write CSV (one row per poll: time_s, then one column per\n"
               "                      channel value) to FILE (no colon in it) or standard output\n"
               "  -m, --match TEXT    only channels whose name contains TEXT\n"
               "  -l, --list          list the channels and exit\n"
               "  -p, --protocol N    protocol version to announce (default %d)\n"
               "  -q, --quiet         no connection and channel lines on standard error\n"
               "  -b, --bvh FILE      record one user as a BVH take until -d seconds pass or\n"
               "                      Ctrl-C; one frame per new sensor frame (polls %.0f/s)\n"
               "  -s, --slot N        user slot to record, 1-3 (default 1)\n"
               "  -u, --units U       BVH lengths in cm (default), mm or m\n"
               "  -h, --help          this text\n"
               "\n"
               "Without --csv, a table of the latest values is redrawn on each poll.\n"
               "At rates below 1.25 polls/s the probe switches recording on (START_RECORD)\n"
               "so the server does not drop it between polls.\n"
               "Exit status: 0 done, 1 usage, 2 cannot connect, 3 server error,\n"
               "4 connection dropped, 5 protocol version mismatch, 6 malformed reply,\n"
               "7 no take written (nobody in the slot, or the file could not be written).\n",
               kProgram, kDefaultRate, Capture::Wire::PROTOCOL_VERSION, kBvhPollRate);
}

// The switch has no default case, so a compiler that checks enum switches can warn when a Failure
// kind is added without an exit status.
int exitFor(Probe::Failure failure) {
  switch (failure) {
    case Probe::Failure::Connect: return kConnect;
    case Probe::Failure::ServerError: return kServerError;
    case Probe::Failure::Dropped: return kDropped;
    case Probe::Failure::Mismatch: return kMismatch;
    case Probe::Failure::BadReply: return kBadReply;
    case Probe::Failure::None: break;
  }
  return kOk;
}

// Goes by the number of values alone, not by the channel's usage field: value 0 is "x" in a
// channel of three and "w" in a channel of four. v must be below valueCount. Any other size gives
// nullptr, and the CSV header then prints the index instead.
const char* componentName(int valueCount, int v) {
  static const char* const kPosition[] = {"x", "y", "z"};
  static const char* const kQuaternion[] = {"w", "x", "y", "z"};
  if (valueCount == 3) return kPosition[v];
  if (valueCount == 4) return kQuaternion[v];
  return nullptr;
}

}  // namespace

// Parses the options, connects and reads the channel list, then takes one of three ways out: print
// the list, record a BVH take, or poll into a table or CSV. Options are checked before the
// connection is opened, so a usage error found there never reaches the server.
int main(int argc, char** argv) {
  // -1 means no limit, here and for duration. Zero is a real limit: the polling loop then ends
  // before its first poll.
  long count = -1;
  double duration = -1, rate = kDefaultRate;
  bool csv = false, list = false, quiet = false;
  std::string csvPath = "-", match, bvhPath;
  int protocol = Capture::Wire::PROTOCOL_VERSION;
  long slot = 1;
  bool rateGiven = false;
  Bvh::Units units = Bvh::Units::Centimetres;
  const option options[] = {{"count", required_argument, nullptr, 'n'},   {"duration", required_argument, nullptr, 'd'},
                            {"rate", required_argument, nullptr, 'r'},    {"csv", optional_argument, nullptr, 'c'},
                            {"match", required_argument, nullptr, 'm'},   {"list", no_argument, nullptr, 'l'},
                            {"protocol", required_argument, nullptr, 'p'}, {"quiet", no_argument, nullptr, 'q'},
                            {"bvh", required_argument, nullptr, 'b'},     {"slot", required_argument, nullptr, 's'},
                            {"units", required_argument, nullptr, 'u'},
                            {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0}};
  // In the option string one colon marks a required argument and two an optional one. getopt_long
  // reports an optional argument only when it is attached, as in -cFILE or --csv=FILE; otherwise
  // optarg is null.
  for (int opt; (opt = getopt_long(argc, argv, "n:d:r:c::m:lp:qb:s:u:h", options, nullptr)) != -1;) {
    // Only the numeric options set this, so null tells the check after the switch that there was
    // no number to check.
    char* end = nullptr;
    switch (opt) {
      case 'n': count = std::strtol(optarg, &end, 10); break;
      case 'd': duration = std::strtod(optarg, &end); break;
      case 'r': rate = std::strtod(optarg, &end); rateGiven = true; break;
      case 'b': bvhPath = optarg; break;
      case 's': slot = std::strtol(optarg, &end, 10); break;
      case 'u':
        if (!Bvh::parseUnits(optarg, units)) {
          std::fprintf(stderr, "%s: option --units: \"%s\" is not cm, mm or m\n", kProgram, optarg);
          return kUsage;
        }
        break;
      case 'p': protocol = static_cast<int>(std::strtol(optarg, &end, 10)); break;
      // With "--csv out.csv host:4000" optarg is null, and the next word is taken as the file
      // because it has no leading dash and no colon; optind must then step past it, or it would
      // count as a second address. With "--csv host:4000" the word is left alone and the rows go
      // to standard output.
      case 'c':
        csv = true;
        // "--csv FILE" as well as "--csv=FILE"; a word with a colon is the address.
        if (optarg) csvPath = optarg;
        else if (optind < argc && (std::strcmp(argv[optind], "-") == 0 ||
                                   (argv[optind][0] != '-' && std::strchr(argv[optind], ':') == nullptr)))
          csvPath = argv[optind++];
        break;
      case 'm': match = optarg; break;
      case 'l': list = true; break;
      case 'q': quiet = true; break;
      case 'h': usage(stdout); return kOk;
      default: usage(stderr); return kUsage;
    }
    // Both tests are needed: "5x" stops at the x, so *end is not zero, while an empty argument has
    // *end zero but end still equal to optarg.
    if (end != nullptr && (*end != '\0' || end == optarg)) {
      std::fprintf(stderr, "%s: option -%c: \"%s\" is not a number\n", kProgram, opt, optarg);
      return kUsage;
    }
  }
  // Exactly one word, the address, must be left after the options. BVH recording uses a fixed set
  // of channels, so it cannot be combined with CSV, listing or a name filter.
  if (optind != argc - 1 || rate < 0 || (count < 0 && count != -1) || slot < 1 || slot > Rigstream::kUserSlots ||
      (!bvhPath.empty() && (csv || list || !match.empty()))) {
    usage(stderr);
    return kUsage;
  }
  if (!bvhPath.empty() && !rateGiven) rate = kBvhPollRate;
  const std::string address = argv[optind];

  Probe::ProbeClient client;
  // Prints the client's error and returns the matching exit status, so a caller can write "return
  // failed(...)". It reads the state of the client, so call it before any further request. An
  // empty step name leaves out its colon too.
  auto failed = [&](const char* step) {
    std::fprintf(stderr, "%s: %s%s%s\n", kProgram, step, *step ? ": " : "", client.error().c_str());
    if (client.failure() == Probe::Failure::Connect && client.error().find("refused") != std::string::npos)
      std::fprintf(stderr, "%s: is skelcastServer running, with Host and Port set to %s, and no other client connected?\n",
                   kProgram, address.c_str());
    return exitFor(client.failure());
  };
  if (!client.connect(address)) return failed("");
  if (!client.init(protocol)) return failed("CMD_INIT");
  Probe::ServerVersion version;
  if (!client.queryVersion(version)) return failed("CMD_VER");
  // The list must be read before the first poll, because the offsets worked out below from the
  // channel sizes are what index values().
  if (!client.queryChannels()) return failed("CMD_INFO");
  if (!quiet)
    std::fprintf(stderr, "%s: connected to %s: %s %s (%s), protocol %d, %zu channels\n", kProgram, address.c_str(),
                 version.name.c_str(), version.version.c_str(), version.description.c_str(), protocol,
                 client.channels().size());

  // Which channels are shown, and where each one's values start.
  struct Shown {
    // Points into the vector owned by the client, so it is valid only as long as queryChannels()
    // is not called again.
    const Probe::Channel* channel;
    size_t firstValue;
  };
  std::vector<Shown> shown;
  size_t firstValue = 0;
  for (const Probe::Channel& channel : client.channels()) {
    if (match.empty() || channel.name.find(match) != std::string::npos) shown.push_back({&channel, firstValue});
    // Hidden channels are counted too, because values() holds every channel. With sizes 3, 4 and 3
    // the third channel starts at 7 even when it is the only one that matches.
    firstValue += static_cast<size_t>(std::max(0, channel.valueCount));
  }
  // With --list the channels are the result and go to stdout. Otherwise they go to stderr, so that
  // CSV rows on stdout stay free of them.
  if (list || (!quiet && bvhPath.empty())) {
    FILE* out = list ? stdout : stderr;
    for (const Shown& s : shown)
      std::fprintf(out, "%4d  %-32s  usage %d  %d values\n", s.channel->id, s.channel->name.c_str(), s.channel->usage,
                   s.channel->valueCount);
  }
  if (list) {
    client.sendBare(Capture::Wire::CMD_CLOSE);
    return kOk;
  }

  using Clock = std::chrono::steady_clock;
  // Rate 0 would divide by zero, so it gets a period of zero; the loops then find their next time
  // already reached and do not sleep.
  const auto period = rate > 0 ? std::chrono::duration<double>(1.0 / rate) : std::chrono::duration<double>(0);
  // This covers recording and plain polling alike: -r 0.5 gives a period of 2 s and sends
  // START_RECORD, -r 30 gives 0.033 s and does not.
  if (period.count() >= kIdleSafePeriod && !client.sendBare(Capture::Wire::START_RECORD)) return failed("START_RECORD");

  if (!bvhPath.empty()) {
    // Where each body joint's values of the chosen slot sit in values().
    static const char* const kSlotSuffix[Rigstream::kUserSlots] = {"", "2", "3"};
    // Not initialised here: the search below either fills both entries of a joint or ends the
    // program.
    size_t positionAt[Bvh::kBodyJoints], quaternionAt[Bvh::kBodyJoints];
    for (int b = 0; b < Bvh::kBodyJoints; ++b) {
      // Slot 1 uses the bare joint name and slots 2 and 3 add their digit before the ending, so a
      // position in slot 2 ends in "2_POS".
      const std::string base = std::string(Bvh::kBodyJointNames[b]) + kSlotSuffix[slot - 1];
      bool foundPosition = false, foundQuaternion = false;
      size_t at = 0;
      for (const Probe::Channel& channel : client.channels()) {
        if (channel.name == base + "_POS" && channel.valueCount == 3) positionAt[b] = at, foundPosition = true;
        if (channel.name == base + "_ORI" && channel.valueCount == 4) quaternionAt[b] = at, foundQuaternion = true;
        // Advances only after both comparisons, so "at" is the start of the channel being
        // compared. It must add up sizes exactly as firstValue does above.
        at += static_cast<size_t>(std::max(0, channel.valueCount));
      }
      if (!foundPosition || !foundQuaternion) {
        std::fprintf(stderr, "%s: the server has no channels %s_POS / %s_ORI\n", kProgram, base.c_str(), base.c_str());
        return kBadReply;
      }
    }
    // Installed only for recording, where the take has to be written after the loop. In table and
    // CSV mode Ctrl-C keeps its default action and ends the program at once.
    struct sigaction action {};
    action.sa_handler = requestStop;
    action.sa_flags = SA_RESTART;  // a poll in flight completes; the loop then stops
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    Bvh::BvhTake take;
    Bvh::BodyPose pose{}, last{};
    bool havePose = false;
    const auto frameTime = std::chrono::duration<double>(Bvh::kFrameTime);
    const auto start = Clock::now();
    auto next = start, lastFrame = start, lastReport = start;
    const bool terminal = ::isatty(STDERR_FILENO);
    int status = kOk;
    while (!stopRequested) {
      const auto now = Clock::now();
      if (!quiet && now - lastReport >= std::chrono::seconds(1)) {
        // Once a second, so the performer's operator sees the take grow.
        std::fprintf(stderr, "%s: recording slot %ld: %zu frames%s", kProgram, slot, take.frameCount(),
                     terminal ? "\r" : "\n");
        lastReport = now;
      }
      // Tested before the poll, so a duration of 0 records nothing and no poll starts after the
      // time is up.
      if (duration >= 0 && std::chrono::duration<double>(now - start).count() >= duration) break;
      if (!client.poll()) {
        // Leaves the loop rather than the program, so the frames recorded up to the failure are
        // still written below.
        status = failed("CMD_DATA");
        break;
      }
      const std::vector<float>& values = client.values();
      for (int b = 0; b < Bvh::kBodyJoints; ++b) {
        std::copy_n(&values[positionAt[b]], 3, pose.position[b]);
        std::copy_n(&values[quaternionAt[b]], 4, pose.quaternion[b]);
      }
      // havePose is needed because last starts zeroed: a first pose of all zeros would otherwise
      // pass for a repeat and be skipped.
      if (!havePose || std::memcmp(&pose, &last, sizeof pose) != 0) {
        take.addFrame(pose);  // a new sensor frame (an empty slot holds the last pose)
        last = pose;
        havePose = true;
        lastFrame = now;
      } else if (Bvh::isEmpty(pose) && now - lastFrame >= frameTime) {
        // Nobody there and nothing changes: keep the take's clock running.
        take.holdFrame();
        // Moves on by one frame time, not to now, so the remainder is kept. If 40 ms have passed
        // with frames of 33 ms, 7 ms count towards the next held frame and the take does not run
        // slow.
        lastFrame += std::chrono::duration_cast<Clock::duration>(frameTime);
      }
      next += std::chrono::duration_cast<Clock::duration>(period);
      const auto after = Clock::now();
      if (next > after) std::this_thread::sleep_until(next);
      else next = after;
    }
    if (status == kOk) client.sendBare(Capture::Wire::CMD_CLOSE);
    // The progress line ends in a carriage return on a terminal, so a newline is needed before the
    // next message.
    if (!quiet && terminal) std::fputc('\n', stderr);
    std::string error;
    if (!take.write(bvhPath, units, error)) {
      std::fprintf(stderr, "%s: BVH %s: %s\n", kProgram, bvhPath.c_str(), error.c_str());
      // A polling error found earlier outranks the failed write, so scripts see the first cause.
      return status == kOk ? kNoTake : status;
    }
    if (!quiet)
      std::fprintf(stderr, "%s: %zu frames (%zu holding the last pose) of slot %ld written to %s\n", kProgram,
                   take.frameCount(), take.heldFrames(), slot, bvhPath.c_str());
    return status;
  }

  FILE* out = stdout;
  if (csv && csvPath != "-") {
    out = std::fopen(csvPath.c_str(), "w");
    if (out == nullptr) {
      std::fprintf(stderr, "%s: open %s: %s\n", kProgram, csvPath.c_str(), std::strerror(errno));
      return kUsage;
    }
  }
  if (csv) {
    std::fprintf(out, "time_s");
    // The header and the rows below walk the same channels and values in the same order; change
    // one loop and the columns no longer fit their names.
    for (const Shown& s : shown)
      for (int v = 0; v < s.channel->valueCount; ++v) {
        const char* component = componentName(s.channel->valueCount, v);
        if (component) std::fprintf(out, ",%s.%s", s.channel->name.c_str(), component);
        else std::fprintf(out, ",%s.%d", s.channel->name.c_str(), v);
      }
    std::fprintf(out, "\n");
  }

  const bool redraw = !csv && ::isatty(STDOUT_FILENO);
  const auto start = Clock::now();
  auto next = start;
  long polls = 0;
  int status = kOk;
  while (count < 0 || polls < count) {
    // Taken before the request is sent, so time_s is when the poll began and does not include the
    // wait for the reply.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (duration >= 0 && elapsed >= duration) break;
    if (!client.poll()) {
      status = failed("CMD_DATA");
      std::fprintf(stderr, "%s: after %ld polls\n", kProgram, polls);
      break;
    }
    ++polls;
    const std::vector<float>& values = client.values();
    if (csv) {
      std::fprintf(out, "%.6f", elapsed);
      // Nine significant digits are enough to read back the same float.
      for (const Shown& s : shown)
        for (int v = 0; v < s.channel->valueCount; ++v) std::fprintf(out, ",%.9g", values[s.firstValue + v]);
      std::fprintf(out, "\n");
    } else {
      // Moves the cursor to the top left and clears the screen. This is done only on a terminal,
      // so a redirected table stays plain text.
      if (redraw) std::fprintf(out, "\033[H\033[2J");
      std::fprintf(out, "poll %ld at %.3f s\n", polls, elapsed);
      for (const Shown& s : shown) {
        std::fprintf(out, "%-14s", s.channel->name.c_str());
        for (int v = 0; v < s.channel->valueCount; ++v) std::fprintf(out, " %11.4f", values[s.firstValue + v]);
        std::fprintf(out, "\n");
      }
    }
    // Flushed after each poll so that a reader on a pipe sees it at once, and an interrupted run
    // keeps the rows already polled.
    std::fflush(out);
    // Leaves before the sleep, so the last poll is not followed by an idle period.
    if (count >= 0 && polls >= count) break;
    // Adds to the planned time, not to the present one, so the time a poll takes does not slow the
    // rate: with a period of 33 ms and a poll of 5 ms the sleep is 28 ms.
    next += std::chrono::duration_cast<Clock::duration>(period);
    const auto now = Clock::now();
    if (next > now) std::this_thread::sleep_until(next);
    else next = now;  // fell behind: do not burst to catch up
  }
  // Sent only when the polls succeeded; after a failure the connection may already be gone.
  if (status == kOk) client.sendBare(Capture::Wire::CMD_CLOSE);
  if (out != stdout) std::fclose(out);
  if (status == kOk && !quiet) std::fprintf(stderr, "%s: %ld polls\n", kProgram, polls);
  return status;
}
