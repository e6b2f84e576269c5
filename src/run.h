#pragma once

// Start-up: creates the portal client, configures the shell and runs it. Does not return.
void run();
