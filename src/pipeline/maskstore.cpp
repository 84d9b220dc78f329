#include "pipeline/maskstore.h"

#include <nlohmann/json.hpp>

#include "core/protect.h"
#include "platform/files.h"

namespace companion {
namespace {

// The list of mask.bin, or nothing when the text is not a JSON array of
// objects whose "u" and "m" members, where present, are strings.
std::optional<std::vector<Secret>> decodeSecrets(ByteView text) {
  try {
    auto doc = nlohmann::json::parse(text.begin(), text.end());
    if (!doc.is_array()) return std::nullopt;
    std::vector<Secret> out;
    for (const auto& e : doc) {
      if (!e.is_object()) return std::nullopt;
      Secret s;
      for (auto [key, field] : {std::pair{"u", &s.user}, std::pair{"m", &s.md5}}) {
        auto it = e.find(key);
        if (it == e.end()) continue;
        if (!it->is_string()) return std::nullopt;
        *field = it->get<std::string>();
      }
      out.push_back(std::move(s));
    }
    return out;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::string encodeSecrets(const std::vector<Secret>& secrets) {
  auto doc = nlohmann::json::array();
  for (const auto& s : secrets) doc.push_back({{"u", s.user}, {"m", s.md5}});
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::vector<Secret> loadSecrets(const std::filesystem::path& path) {
  auto sealed = platform::readFile(path, kMaskFileMax);
  if (!sealed) return {};
  auto plain = unprotect(*sealed);
  if (!plain) return {};
  auto list = decodeSecrets(*plain);
  return list ? std::move(*list) : std::vector<Secret>{};
}

void saveSecrets(const std::filesystem::path& path, const std::vector<Secret>& secrets) {
  const std::string text = encodeSecrets(secrets);
  auto sealed = protect(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (sealed) (void)platform::writeFileAtomic(path, *sealed);
}

std::unique_ptr<Masker> openMasker(const std::filesystem::path& path) {
  return newMasker(loadSecrets(path), [path](const std::vector<Secret>& all) { saveSecrets(path, all); });
}

}  // namespace companion
