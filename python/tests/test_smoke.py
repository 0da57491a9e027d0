import quorvex


def test_version():
    assert quorvex.__version__ == "1.5.1455"
