"""How the next token is chosen: repetition penalty over the distinct tokens generated so far,
then greedy (argmax) or temperature and top-p sampling with a seed that changes every step."""

import dataclasses

SEED_LIMIT = 2**63  # seeds travel as int64 through the batched CPU reference


@dataclasses.dataclass(frozen=True)
class Sampling:
    greedy: bool = False
    penalty: float = 1.1
    top_p: float = 0.9
    temperature: float = 0.2  # top-p 0.9 and temperature 0.2: the settings SmolLM2-Instruct is shown with
    seed: int = 0

    def seed_of(self, step):
        return (self.seed + step) % SEED_LIMIT

    def describe(self):
        if self.greedy:
            return f"greedy, repetition penalty {self.penalty}"
        return (f"top-p {self.top_p}, temperature {self.temperature}, repetition penalty {self.penalty}, "
                f"seed {self.seed}")
