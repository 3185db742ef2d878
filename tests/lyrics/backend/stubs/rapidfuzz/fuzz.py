import difflib


def ratio(a, b):
    return difflib.SequenceMatcher(None, a, b).ratio() * 100.0
