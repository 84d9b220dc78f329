// The entry point: the command line, the version switch and the offline run.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/progress.h"
#include "build_config.h"
#include "core/stats.h"
#include "pipeline/pcapfile.h"
#include "pipeline/recorder.h"
#include "pipeline/scrub.h"
#include "platform/io.h"
#include "platform/platform.h"

namespace companion {
namespace {

constexpr std::string_view kProgram = "varnhold-companion";

void put(std::FILE* f, std::string_view s) { std::fwrite(s.data(), 1, s.size(), f); }

struct options {
  std::string server = kServerURL;
  std::string data, pcap, outPcap, handoff;
  bool realtime = false, headless = false, autostart = false, version = false;
};

struct FlagDef {
  std::string_view name;
  std::variant<std::string*, bool*> target;  // a text flag or a switch
  std::string_view usage;
};

// In registration order, which is also the order of the usage listing.
std::vector<FlagDef> flagsOf(options& o) {
  return {
      {"server", &o.server, "varnhold base URL"},
      {"data", &o.data, "data directory (default: per-user app data)"},
      {"pcap", &o.pcap, "read packets from a pcap file or - (stdin) instead of Npcap"},
      {"out-pcap", &o.outPcap, "offline: write the scrubbed result to this pcap, no upload"},
      {"realtime", &o.realtime, "with --pcap -: stamp packets with the current time"},
      {"headless", &o.headless, "no tray icon (pairing code goes to the log)"},
      {"handoff", &o.handoff, "internal: file to create once running (self-update)"},
      {"autostart", &o.autostart, "started by Windows at logon"},
      {"version", &o.version, "print version"},
  };
}

std::string usage() {
  options defaults;
  std::string s = fmt::format("Usage: {} [flags]\n", kProgram);
  for (const auto& f : flagsOf(defaults)) {
    const auto* text = std::get_if<std::string*>(&f.target);
    const std::string head = fmt::format("  --{} {}", f.name, text ? "text" : "switch");
    s += fmt::format("{:<22}{}", head, f.usage);
    if (text && !(*text)->empty()) s += fmt::format(" (default \"{}\")", **text);
    s += '\n';
  }
  s += "Flags take one or two dashes. A text flag takes the next argument or =value;\n"
       "a switch is set by its bare name, or by =true or =false.\n";
  return s;
}

enum class parsed { run, help, bad };

// Flags until the first argument that is not one ("-" alone is not; "--"
// ends the flags and is consumed); later arguments are ignored.
parsed parseFlags(const std::vector<std::string>& args, options& o, std::string& err) {
  const auto defs = flagsOf(o);
  for (size_t i = 0; i < args.size(); i++) {
    const std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") break;
    const std::string_view body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      err = fmt::format("bad flag syntax: {}", a);
      return parsed::bad;
    }
    const size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    const bool hasValue = eq != std::string_view::npos;
    const std::string_view value = hasValue ? body.substr(eq + 1) : std::string_view();
    if (name == "h" || name == "help") return parsed::help;

    const FlagDef* def = nullptr;
    for (const auto& d : defs)
      if (d.name == name) def = &d;
    if (!def) {
      err = fmt::format("unknown flag: {}", a.substr(0, a.size() - body.size() + name.size()));
      return parsed::bad;
    }
    if (bool* const* sw = std::get_if<bool*>(&def->target)) {
      if (!hasValue || value == "true") {
        **sw = true;
      } else if (value == "false") {
        **sw = false;
      } else {
        err = fmt::format("invalid value \"{}\" for switch --{}: use =true or =false", value, name);
        return parsed::bad;
      }
      continue;
    }
    std::string* text = std::get<std::string*>(def->target);
    if (hasValue) {
      *text = value;
    } else if (i + 1 < args.size()) {
      *text = args[++i];
    } else {
      err = fmt::format("flag needs a value: --{}", name);
      return parsed::bad;
    }
  }
  return parsed::run;
}

}  // namespace

// Reads the capture pcapName through the whole recording pipeline into the
// pcap file outName and prints the run's counters. Returns the exit status.
int offline(const std::string& pcapName, const std::string& outName) {
  if (pcapName.empty()) {
    put(stderr, "--out-pcap needs --pcap\n");
    return 2;
  }
  Stats stats;
  auto mask = newMasker();  // in memory only

  // Creating the output truncates it: never when it is the input itself
  // (the same name, a link to it, or standard input redirected from it).
  const auto inId = pcapName == "-" ? platform::stdinFileId() : platform::fileId(platform::utf8Path(pcapName));
  if (inId && inId == platform::fileId(platform::utf8Path(outName))) {
    put(stderr, fmt::format("refusing to overwrite the input: {} is the same file as {}\n", outName,
                            pcapName == "-" ? "standard input" : pcapName));
    return 1;
  }

  auto out = pcapFileSink(outName);
  if (!out) {
    put(stderr, out.error().text + "\n");
    return 1;
  }
  auto rec = newRecorder(*mask, stats, out->sink, nullptr, kOfflineQueue);
  rec->offline = true;
  std::thread recorder([&] { rec->run(); });
  auto stopRecorder = [&] {
    rec->in().close();  // the recorder drains the queue, ticks and cuts a last time
    recorder.join();
    out->close();
  };

  auto input = openInput(pcapName);
  if (!input) {
    stopRecorder();  // the output keeps only its header
    put(stderr, input.error().text + "\n");
    return 1;
  }
  // On a terminal, a progress line; log entries meanwhile go above it.
  std::shared_ptr<ProgressLine> progress;
  std::shared_ptr<LogSink> plainLog;
  std::optional<CountingReader> counted;
  ByteReader* src = input->get();
  if (platform::isTerminal(stderr)) {
    std::error_code ec;
    const auto size = pcapName == "-" ? 0 : std::filesystem::file_size(platform::utf8Path(pcapName), ec);
    progress = std::make_shared<ProgressLine>(stderr, ec ? 0 : uint64_t(size));
    plainLog = swapLogSink(progress);
    src = &counted.emplace(*src, *progress);
  }
  const Status read = readPcap(*src, rec->in(), false);
  stopRecorder();
  if (progress) {
    progress->finish();
    swapLogSink(plainLog);
  }

  nlohmann::json j = toJson(stats.snapshot());
  j.erase("upload");
  j.erase("adapters");
  put(stdout, j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  std::fflush(stdout);

  int status = 0;
  if (!read) {
    put(stderr, read.error().text + "\n");
    status = 1;
  }
  // Output that did not reach the disk is a failed run, whatever the input did.
  if (auto err = out->writeError()) {
    put(stderr, err->text + "\n");
    status = 1;
  }
  return status;
}

}  // namespace companion

int main(int argc, char** argv) {
  using namespace companion;
  platform::initStdio();
  options o;
  std::string err;
  const std::vector<std::string> args = platform::commandLineArgs(argc, argv);
  switch (parseFlags(args, o, err)) {
    case parsed::help:
      put(stdout, usage());
      return 0;
    case parsed::bad:
      put(stderr, err + "\n" + usage());
      return 2;
    case parsed::run:
      break;
  }
  if (o.version) {
    put(stdout, fmt::format("{}\n", kVersion));
    return 0;
  }
  if (!o.outPcap.empty()) return offline(o.pcap, o.outPcap);
  // Paths from the command line are UTF-8 text; they become paths here, once.
  return runLive(LiveOptions{.server = o.server,
                            .data = platform::utf8Path(o.data),
                            .pcap = o.pcap,
                            .realtime = o.realtime,
                            .headless = o.headless,
                            .handoff = platform::utf8Path(o.handoff),
                            .args = args});
}
