"""Stand-in for the speech-recognition module: "recognises" the words given
as JSON in STUB_WHISPER_WORDS, as [word, start seconds, end seconds]."""
import json
import os


class _Word:
    def __init__(self, word, start, end):
        self.word = " " + word
        self.start = start
        self.end = end


class _Segment:
    def __init__(self, words):
        self.words = words


class WhisperModel:
    def __init__(self, *args, **kwargs):
        pass

    def transcribe(self, audio, **kwargs):
        words = [_Word(*w) for w in json.loads(os.environ.get("STUB_WHISPER_WORDS", "[]"))]
        return iter([_Segment(words)]), None
