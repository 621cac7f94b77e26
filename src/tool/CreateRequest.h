#pragma once

// The compatibility mode's creation of a request, under the progress dialog.
void CreateRequestGui(void* owner);
