#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Shared/Store/DatabaseObject.h"
#include "text/CharacterSets.h"
#include "text/TextRange.h"

// A stored action object (content type 7, ID given) with the fields in the given order.
inline DatabaseObject StoredAction(std::int32_t id, const std::vector<std::pair<std::string, std::string>>& fields,
                                   const char* name = "Deploy App") {
  DatabaseObject object;
  object.contentType = 7;
  object.id = id;
  object.name = CStringRange(name);
  object.userName = LiteralRange("alice");
  object.creationTime = 1707121800000000;  // Mon, 05 Feb 2024 08:30:00 UTC
  for (const auto& [fieldName, contents] : fields) object.AddField(StringRange(fieldName), StringRange(contents));
  return object;
}

// Sets the process's deployment encoding for one test.
class ScopedDeploymentEncoding {
 public:
  explicit ScopedDeploymentEncoding(const char* name) : saved_(DeploymentTextEncoding()) {
    SetDeploymentTextEncoding(CStringRange(name));
  }
  ~ScopedDeploymentEncoding() { SetDeploymentTextEncoding(saved_.Name()); }

 private:
  IANANamedTextEncoding saved_;
};
