#include "Shared/Store/DeployLinkText.h"

#include <string_view>

namespace {

constexpr std::string_view kLinkStart = "<link>";
constexpr std::string_view kLinkEnd = "</link>";

}  // namespace

// The marks are searched for directly rather than through the regular-expression wrapper, which
// matches in the deployment encoding and would turn characters it lacks into "?". The result is
// the one the greedy expression gives: its first group takes the most it can while a "<link>" and
// a later "</link>" remain, its second group runs to the last "</link>".
std::unique_ptr<DeployLinkText> ParseDeployLinkText(TextRange text) {
  const std::string_view view = text.View();
  const std::size_t end = view.rfind(kLinkEnd);
  if (end == std::string_view::npos || end < kLinkStart.size()) return nullptr;
  const std::size_t start = view.rfind(kLinkStart, end - kLinkStart.size());
  if (start == std::string_view::npos) return nullptr;
  auto pieces = std::make_unique<DeployLinkText>();
  const char* const base = text.begin();
  pieces->prelink.Assign(TextRange(base, base + start));
  pieces->link.Assign(TextRange(base + start + kLinkStart.size(), base + end));
  pieces->postlink.Assign(TextRange(base + end + kLinkEnd.size(), text.end()));
  return pieces;
}
