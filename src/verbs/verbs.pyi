# The command group and its commands.  Each module attribute named after a
# command is the click command; its plain function is the command's callback.
# The command classes below exist only here, to type each callback: at run
# time the attributes are plain click.Group and click.Command objects, which
# @type_check_only tells type checkers (and stubtest) to read them as.
from typing import Any, Literal, overload, type_check_only

import click

from morvel.ostra.sdk.const import (
    CONCERNED_PACKAGES as CONCERNED_PACKAGES,
    DEFAULT_BUNDLE_PATH as DEFAULT_BUNDLE_PATH,
    TAG_MAP as TAG_MAP,
)
from morvel.ostra.sdk.license_helper import (
    get_license_info as get_license_info,
    set_to_environ as set_to_environ,
)

@type_check_only
class _CliGroup(click.Group):
    """The `morvel` program: a click group of the commands below."""

    @staticmethod
    def callback() -> None:
        """Nothing: the group only dispatches to its commands."""

@type_check_only
class _LicenseCommand(click.Command):
    """`morvel license`: store or show the user name and password, or app key."""

    # app_key defaults to None while show and env stay required, which one
    # Python signature cannot say: leaving app_key out makes them keywords.
    @overload
    @staticmethod
    def callback(
        username: str | None, password: str | None, app_key: str | None, show: bool,
        env: str | None,
    ) -> None:
        """Store the given credentials, ask for missing ones, or show the stored ones."""
    @overload
    @staticmethod
    def callback(
        username: str | None, password: str | None, *, show: bool, env: str | None
    ) -> None: ...

@type_check_only
class _ShellCommand(click.Command):
    """`morvel shell`: an IPython shell with the SDK initialised."""

    @staticmethod
    def callback() -> None:
        """Run the shell until it is left."""

@type_check_only
class _UpdateDataCommand(click.Command):
    """`morvel update-data`: update the history a back test reads."""

    # 1 when nothing was selected and the command printed its help page
    # instead; None after an update (a failed one exits).
    @staticmethod
    def callback(
        data_bundle_path: str, base: bool, minbar: tuple[str, ...], tick: tuple[str, ...],
        with_derivatives: bool, concurrency: int, smart: bool, rebuild: bool,
    ) -> Literal[1] | None:
        """Update the selected data in the bundle, or print the help page."""

@type_check_only
class _CheckDataCommand(click.Command):
    """`morvel check-data`: check the bundle's minute or daily bars."""

    @staticmethod
    def callback(data_bundle_path: str, minbar: bool, daybar: bool) -> None:
        """Check the selected bars of the bundle."""

@type_check_only
class _DownloadDataCommand(click.Command):
    """`morvel download-data`: download and unpack the sample bundle."""

    # Whatever the host's download_simple_bundle returns (the stand-in host
    # layer: whether a bundle was unpacked).
    @staticmethod
    def callback(
        data_bundle_path: str, sample: bool = True, file_path: str | None = None
    ) -> Any:
        """Download the sample bundle, or unpack a given archive, into the path."""

cli: _CliGroup
license: _LicenseCommand
shell: _ShellCommand
update_data: _UpdateDataCommand
check_data: _CheckDataCommand
download_data: _DownloadDataCommand
