// Routes the engine's output through the interpreter's sys.stdout.
#pragma once

namespace morvane {

// Called once when the module is initialised.
void installStdoutSink();

}  // namespace morvane
