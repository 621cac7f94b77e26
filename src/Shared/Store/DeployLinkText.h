#pragma once

#include <memory>

#include "text/AutoUString.h"
#include "text/TextRange.h"

// An action description split around the link that deploys the action.
struct DeployLinkText {
  AutoUString<UTF8> prelink;
  AutoUString<UTF8> link;
  AutoUString<UTF8> postlink;
};

// Splits a text marked "...<link>...</link>..." as the greedy full match of
// (.*)<link>(.*)</link>(.*) does: the last "<link>" that some "</link>" follows, and the last
// "</link>". Null when the text holds no such pair. The pieces are copied unchanged.
std::unique_ptr<DeployLinkText> ParseDeployLinkText(TextRange text);
