import vrelmox


def test_module_imports():
    assert vrelmox.__name__ == "vrelmox"
