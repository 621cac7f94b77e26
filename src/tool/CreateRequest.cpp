#include "tool/CreateRequest.h"

#include "tool/ToolExceptions.h"

void CreateRequestGui(void*) { RaiseOperationNotAvailable("Creating a request (-remotedir)"); }
