#include "tool/CompatibilityMode.h"

#include "foundation/Cancellation.h"
#include "foundation/DescribeCurrentException.h"
#include "foundation/Format.h"
#include "http/MaskCredentials.h"
#include "platform/CrashReports.h"
#include "platform/FileErrors.h"
#include "platform/FileLocation.h"
#include "platform/FileSystem.h"
#include "platform/TerminalDialog.h"
#include "tool/ConsoleOutput.h"
#include "tool/CreateRequest.h"
#include "tool/ExchangeOperation.h"
#include "tool/ImportResponse.h"
#include "tool/ProgressDialog.h"
#include "tool/ToolExceptions.h"
#include "tool/ToolLog.h"

void RunOnWorkerThread(FunctionInvocation& invocation, std::function<void()> function) {
  invocation.SetOperation(std::move(function));
  invocation.Start();
}

void RunUnderDialog(CProgressStatusDialog& dialog,
                    const std::function<void(ProgressReceiver&, Interruptor&)>& operation) {
  FunctionInvocation invocation;
  Interruptor& interruptor = dialog.Interruptor();
  RunOnWorkerThread(invocation, [&dialog, &interruptor, &operation] { operation(dialog, interruptor); });
  dialog.RunModalLoop();
  invocation.JoinAndRethrow();
}

void ShowResultBox(TextRange text, std::uint32_t type) {
  // The terminal has no windows to own a box: it shows on standard error either way.
  const AutoUString<UTF8> title = Format0(kCompatibilityTitle);
  ShowMessageBox(text, title.Range_(), type);
}

namespace {

constexpr int kCompatibilityStandardInput = 0;

// The box of an outcome whose line the console has already (a failure on standard error, a warning
// on standard output): the box shows on standard error, so it is shown only where it waits for the
// operator (a terminal). Off a terminal it would say the same thing a second time in the output.
void ShowBoxOfSaidLine(TextRange text, std::uint32_t type) {
  if (IsTerminal(kCompatibilityStandardInput)) ShowResultBox(text, type);
}

}  // namespace

void ChooseGuiOperation(void* owner, const ProxyInfo& proxy, const HTTPSConfig& https, std::uint32_t timeoutSeconds) {
  // The deployment's text encoding and the XML library were set up by the program entry for the
  // whole run.
  const FileLocation toolFolder = ProgramFolder();
  const FileLocation request = FileLocation::Join(toolFolder, LiteralRange("OstrelRequest.xml"));
  const FileLocation response = FileLocation::Join(toolFolder, LiteralRange("OstrelResponse"));
  if (GetFileAttributesOf(request) != kInvalidFileAttributes) {
    WriteLine(Format0("OstrelRequest.xml found. Processing..."));
    // The exchange writes its response and removes the request here: a folder that takes no file
    // stops it before it gathers, as it stops -cligather.
    if (const char* refusal = ToolFolderWriteRefusal()) throw ToolFolderNotWritable(Format0(refusal));
    ExchangeRequestWithDialog(request, owner, proxy, https, timeoutSeconds);
  } else if (GetFileAttributesOf(response) != kInvalidFileAttributes) {
    WriteLine(Format0("OstrelResponse found. Processing..."));
    CheckServerSettingsFile();
    ImportResponseGui(response, owner);
  } else {
    WriteLine(Format0("No OstrelRequest.xml or OstrelResponse found. Creating OstrelRequest..."));
    CheckServerSettingsFile();
    CreateRequestGui(owner);
  }
}

int RunCompatibilityGui(const HTTPSConfig& https, const ProxyInfo& proxy, std::uint32_t timeoutSeconds) {
  // These cross from the worker thread to this one with their own type.
  RegisterExceptionType<GatherRequestCompletedWithFailures>();
  RegisterExceptionType<FilePermissionError>();
  try {
    RunWithCrashReports([&] { ChooseGuiOperation(nullptr, proxy, https, timeoutSeconds); });
  } catch (const StopRequest&) {
    return 0;
  } catch (const GatherRequestCompletedWithFailures&) {
    const AutoUString<UTF8> message = ShownCurrentException();
    ToolDebugLog({message.Range_()});
    WriteLines(Format1("Warning: {msg}", message.Range_()));
    ShowBoxOfSaidLine(Format1("{warning}", message.Range_()).Range_(), kMessageBoxIconWarning);
    return 1;
  } catch (const StartRefused& error) {
    // A start-up failure of a road: its one line says what stopped it.
    WriteMessage(error.Text());
    ShowBoxOfSaidLine(error.Text(), kMessageBoxIconError);
    return 2;
  } catch (const NoSiteGathered&) {
    // The list of failed sites is the tool's own text of several lines.
    const AutoUString<UTF8> message = MaskCredentials(DescribeCurrentException().Range_());
    WriteMessageLines(Format1("Error: {msg}", message.Range_()));
    ShowBoxOfSaidLine(Format1("Error: {error}", message.Range_()).Range_(), kMessageBoxIconError);
    return 1;
  } catch (...) {
    const AutoUString<UTF8> message = ShownCurrentException();
    WriteMessage(Format1("Error: {msg}", message.Range_()));
    ShowBoxOfSaidLine(Format1("Error: {error}", message.Range_()).Range_(), kMessageBoxIconError);
    return 1;
  }
  return 0;
}
