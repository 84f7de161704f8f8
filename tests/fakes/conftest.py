"""Fixtures of the tests of the fake services: one process per test module, reset per test."""

import pytest

from control import FakeServices


@pytest.fixture(scope="module")
def fakes():
    with FakeServices().start() as f:
        yield f


@pytest.fixture
def fake(fakes):
    fakes.reset()
    return fakes
