#pragma once
// Stops every service: all stops in registry order except the last six, then those.
void run_shutdown();
