# JSON in which datetimes, dates and enumeration members travel as tagged
# objects and come back as what they were.
from typing import Any

def convert_dict_to_json(dict_obj: Any) -> str:
    """Write a value as JSON, with datetimes, dates and enum members tagged."""

def convert_json_to_dict(json_str: str | bytes) -> Any:
    """Read JSON, turning tagged objects back into what they were."""

def custom_encode(obj: object) -> dict[str, Any]:
    """The tagged object for a datetime, date or enum member; TypeError otherwise."""

def custom_decode(obj: dict[str, Any]) -> Any:
    """The value a tagged object stands for; any other object as it is."""
