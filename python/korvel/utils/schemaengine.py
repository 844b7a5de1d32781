"""A small schema engine: nested mappings of key and value rules.

Value rules: a type (an instance check), a dict (a nested schema), `Use`,
`Or`, `Default`, `Any`, or any other object (equality).  Keys: plain keys
(required unless their rule is a `Default`), `Optional(key)` and `Any()`,
the catch-all for keys that no named entry matches.
"""

from collections.abc import Mapping

from korvel.utils.exceptions import SchemaError


class Optional:
    """A key that may be absent."""

    def __init__(self, key):
        self.key = key

    def __repr__(self):
        return "Optional(%r)" % (self.key,)


class Any:
    """As a key, every key no named entry matches; as a rule, any value."""

    def __repr__(self):
        return "Any()"


class Use:
    """The value is replaced by `fn(value)`."""

    def __init__(self, fn):
        self.fn = fn

    def __repr__(self):
        return "Use(%r)" % (self.fn,)


class Or:
    """The value must equal one of `values`."""

    def __init__(self, *values):
        self.values = values

    def __repr__(self):
        return "Or(%s)" % ", ".join(map(repr, self.values))


class Default:
    """A present value is validated by `rule`; an absent key gets `default`."""

    def __init__(self, rule, default):
        self.rule = rule
        self.default = default

    def __repr__(self):
        return "Default(%r, %r)" % (self.rule, self.default)


def _where(path):
    return ".".join(map(str, path)) or "<root>"


def _check(rule, value, path):
    if isinstance(rule, type):
        if not isinstance(value, rule):
            raise SchemaError("%s: expected %s, got %r" % (_where(path), rule.__name__, value))
        return value
    if isinstance(rule, dict):
        return validate(rule, value, path)
    if isinstance(rule, Use):
        try:
            return rule.fn(value)
        except SchemaError:
            raise
        except Exception as error:
            raise SchemaError("%s: %s" % (_where(path), error)) from error
    if isinstance(rule, Or):
        if not any(value == candidate for candidate in rule.values):
            raise SchemaError("%s: expected one of %s, got %r"
                              % (_where(path), ", ".join(map(repr, rule.values)), value))
        return value
    if isinstance(rule, Default):
        return _check(rule.rule, value, path)
    if isinstance(rule, Any):
        return value
    if value != rule:
        raise SchemaError("%s: expected %r, got %r" % (_where(path), rule, value))
    return value


def validate(schema, data, path=()):
    """A new dict, in data order, of `data` validated against `schema`."""
    if not isinstance(data, Mapping):
        raise SchemaError("%s: expected a mapping, got %r" % (_where(path), data))
    named = {}
    catch_all = None
    for key, rule in schema.items():
        if isinstance(key, Any):
            catch_all = rule
        elif isinstance(key, Optional):
            named[key.key] = (rule, False)
        else:
            named[key] = (rule, not isinstance(rule, Default))
    out = {}
    for key, value in data.items():
        if key in named:
            rule = named[key][0]
        elif catch_all is not None:
            rule = catch_all
        else:
            raise SchemaError("%s: unexpected key %r" % (_where(path), key))
        out[key] = _check(rule, value, path + (key,))
    for key, (rule, required) in named.items():
        if key in out:
            continue
        if required:
            raise SchemaError("%s: missing key %r" % (_where(path), key))
        if isinstance(rule, Default):
            out[key] = rule.default
    return out
