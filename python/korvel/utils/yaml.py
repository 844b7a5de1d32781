"""Loading a mapping from a YAML file or as given, optionally validated."""

import os
from collections.abc import Mapping

import yaml

from korvel.utils.exceptions import SchemaError
from korvel.utils.schemaengine import validate


class Loader:
    def __init__(self, schema=None):
        self.schema = schema

    def load(self, source):
        if isinstance(source, (str, os.PathLike)):
            with open(source, encoding="utf-8") as stream:
                text = stream.read()
            try:
                # Safe loading only: a pause or data file must not build
                # arbitrary objects.
                data = yaml.safe_load(text)
            except yaml.YAMLError as error:
                raise SchemaError("%s: %s" % (os.fspath(source), error)) from error
            if not isinstance(data, Mapping):
                raise SchemaError("%s: the document is not a mapping" % os.fspath(source))
        elif isinstance(source, Mapping):
            data = source
        else:
            raise SchemaError("cannot load %r: expected a file path or a mapping" % (source,))
        if self.schema is None:
            return data
        return validate(self.schema, data)
