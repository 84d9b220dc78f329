#include "pipeline/flow.h"

namespace companion {

// Placeholder until the assembler lands.
struct Assembler::state {};
Assembler::Assembler(Masker&, Emitter, Stats&) : st_(std::make_unique<state>()) {}
Assembler::~Assembler() = default;
void Assembler::Feed(const segment&) {}
void Assembler::Tick(Timestamp) {}
size_t Assembler::flowCount() const { return 0; }
uint16_t ipChecksum(ByteView) { return 0; }
std::unique_ptr<Assembler> NewAssembler(Masker& mask, Emitter emit, Stats& stats) {
  return std::make_unique<Assembler>(mask, std::move(emit), stats);
}

}  // namespace companion
