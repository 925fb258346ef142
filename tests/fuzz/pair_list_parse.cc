// Fuzz target: the stored text of a pairing list. Parsing any text must be
// safe, and what parsing gives must write back to a text that parses to the
// same entries (a stored list survives a load and a save unchanged).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/store/pair_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // The store hands over the text up to its first zero byte.
  text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
  const std::vector<zr::PairEntry> first = zr::ParsePairListText(text);
  std::vector<const zr::PairEntry*> view;
  for (const zr::PairEntry& e : first) view.push_back(&e);
  std::string written, error;
  if (!zr::FormatPairListText(view, &written, &error)) std::abort();
  const std::vector<zr::PairEntry> second = zr::ParsePairListText(written);
  if (second.size() != first.size()) std::abort();
  for (size_t i = 0; i < first.size(); ++i) {
    const zr::PairEntry& a = first[i];
    const zr::PairEntry& b = second[i];
    if (a.id != b.id || a.key != b.key || a.name != b.name || a.hw_id != b.hw_id || a.extra != b.extra) std::abort();
  }
  return 0;
}
