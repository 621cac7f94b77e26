#pragma once

#include <cstdint>
#include <functional>

#include "foundation/Threads.h"
#include "text/TextRange.h"

class CProgressStatusDialog;
class Interruptor;
class ProgressReceiver;
class ProxyInfo;
struct HTTPSConfig;

// The title of every dialog and message box of the compatibility mode.
inline constexpr char kCompatibilityTitle[] = "Morvex Ostrel Tool";

// Stores the bound operation in the invocation and starts it on a new thread; a thread the
// invocation held before is waited for.
void RunOnWorkerThread(FunctionInvocation& invocation, std::function<void()> function);

// The common run of an operation under the progress dialog: the operation gets the dialog as its
// progress receiver and the dialog's interruptor, runs on a worker thread while this thread runs
// the dialog until the operation reports 1.0 or the operator cancels; then the worker is joined and
// what it raised is raised here.
void RunUnderDialog(CProgressStatusDialog& dialog,
                    const std::function<void(ProgressReceiver&, Interruptor&)>& operation);

// Shows a message box owned by the dialog's window when it still exists, else by the owner.
void ShowResultBox(TextRange text, std::uint32_t type);

// The compatibility mode: chooses the operation from the files beside the tool, runs it under the
// dialog and reports its outcome. 0 for success and for a cancel by the operator; 1 after an error
// or a warning.
int RunCompatibilityGui(const HTTPSConfig& https, const ProxyInfo& proxy, std::uint32_t timeoutSeconds);

// Beside the tool: "OstrelRequest.xml" is exchanged, else "OstrelResponse" imported, else a request
// created.
void ChooseGuiOperation(void* owner, const ProxyInfo& proxy, const HTTPSConfig& https, std::uint32_t timeoutSeconds);
