# The optimizer mod: loads the optimizer's API module for runs with a stock
# account.
from typing import Any

from morvel.ostra.const import DEFAULT_ACCOUNT_TYPE as DEFAULT_ACCOUNT_TYPE
from morvel.ostra.interface import AbstractMod as AbstractMod
from morvel.ostra.utils.logger import system_log as system_log

class Optimizer2Mod(AbstractMod):
    """The optimizer plug-in: makes the optimizer's API available to stock runs."""

    def start_up(self, env: Any, mod_config: Any) -> None:
        """Load the optimizer's API module when the run has a stock account."""

    def tear_down(self, code: Any, exception: BaseException | None = None) -> None:
        """Nothing to release."""
