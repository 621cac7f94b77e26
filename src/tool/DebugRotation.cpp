/*
 * Rotates the tool's debug output file by day. DebugOutputLocation gives the fixed name of the
 * current file in the tool folder. RotateDebugOutput renames a current file written on an earlier
 * local day to a dated name, then removes old files matching the same stem and extension.
 */
#include "tool/DebugRotation.h"

#include "foundation/DateTime.h"
#include "foundation/Numerals.h"
#include "platform/FileSystem.h"
#include "platform/LogWriters.h"

namespace {

constexpr TextRange kDebugRotationStem = LiteralRange("OstrelDebugOut");
constexpr TextRange kDebugRotationExtension = LiteralRange("txt");

}  // namespace

FileLocation DebugOutputLocation(const FileLocation& toolFolder) {
  AutoUString<UTF8> name(kDebugRotationStem);
  name.Append('.');
  name.Append(kDebugRotationExtension);
  return FileLocation::Join(toolFolder, name.Range_());
}

void RotateDebugOutput(const FileLocation& toolFolder, std::int32_t retentionDays) {
  const TimeZoneOffset zone = GetLocalZoneOffset();
  const DateTime today(CurrentTimeMicroseconds(), zone);
  const FileLocation current = DebugOutputLocation(toolFolder);
  FileItem item;
  // A failed Refresh means there is no current file, and a directory under that name is left
  // alone; either way only the pruning below runs.
  if (item.Refresh(current) && (item.FindData().attributes & kFileAttributeDirectory) == 0) {
    const DateTime written(item.WriteTime(), zone);
    // Both dates use the same local zone offset, so the file moves only when its local write day
    // differs from today.
    if (!(written.date == today.date)) {
      AutoUString<UTF8> name(kDebugRotationStem);
      // The year takes four digits, and the month and day two each, so month 3 becomes "03" and
      // the name sorts by date.
      name.Append(FormatUnsigned32(written.date.year, 4).Range());
      name.Append(FormatUnsigned32(static_cast<std::uint32_t>(written.date.month), 2).Range());
      name.Append(FormatUnsigned32(written.date.day, 2).Range());
      name.Append('.');
      name.Append(kDebugRotationExtension);
      const FileLocation dated = FileLocation::Join(toolFolder, name.Range_());
      // A dated file left from an earlier rotation of the same day is deleted first, so the move
      // never meets an existing target.
      DeleteFileIfExists(dated);
      MoveFileLocation(current, dated);
    }
  }
  // A retention of zero or less keeps every file; the pattern "OstrelDebugOut*.txt" matches the
  // dated names and the current one alike.
  if (retentionDays > 0) {
    AutoUString<UTF8> pattern(kDebugRotationStem);
    pattern.Append(LiteralRange("*."));
    pattern.Append(kDebugRotationExtension);
    RemoveOldFiles(toolFolder, pattern.Range_(), retentionDays);
  }
}
