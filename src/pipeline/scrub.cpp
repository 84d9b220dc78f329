#include "pipeline/scrub.h"

#include "app/stats.h"

namespace companion {

// Placeholder: an empty masker and a gate that passes everything.
std::unique_ptr<Masker> Masker::NewMasker(const std::filesystem::path& path) {
  return std::unique_ptr<Masker>(new Masker(path));
}
bool Masker::Known() const { return false; }
size_t Masker::Holdback() const { return 0; }
size_t Masker::PendingPrefix(ByteView) const { return 0; }
void Masker::Learn(std::string_view, std::string_view) {}
void Masker::Apply(std::span<uint8_t>) const {}
void Masker::add(std::string_view, std::string_view) {}

std::optional<loginFields> parseLogin(ByteView) { return std::nullopt; }
bool loginGate::decide(ByteView, bool, Timestamp) { return true; }
void loginGate::apply(std::span<uint8_t>) {}
void loginGate::reset() {}
void loginGate::settle() {}
std::unique_ptr<loginGate> newLoginGate(uint16_t port, Masker& mask, Stats& stats) {
  return std::unique_ptr<loginGate>(new loginGate{port, mask, stats});
}

}  // namespace companion
