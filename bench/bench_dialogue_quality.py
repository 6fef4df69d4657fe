"""Memory search, quality on dialogue: a few hundred turns of conversation
(each turn one memory), and questions whose answer is one turn that says it
in other words. Reports found@10 (the answer among the first 10 results) of
the keyword search and of the hybrid search, with the client's sentence model
and with its hashing embedder.

Run with PYTHONPATH pointing at a staged build.
"""
import random
import sys
import tempfile

from norvane_mcp.orlith.blendseek import reset_retriever
from norvane_mcp.orlith.embedding import RemoteEmbeddingClient
from norvane_mcp.orlith.embedvault import get_embedvault, reset_embedvault
from norvane_mcp.orlith.recallbook import LocalRecallbook

AGENT = "dialogue"

# (turn that holds the answer, question that needs its meaning)
FACTS = [
    ("Dairy gives me awful stomach cramps, so I skip milk and cheese.", "Does she have a food intolerance?"),
    ("We finally moved into a little flat in Porto last spring.", "Which city does she live in now?"),
    ("My sister Ana is getting married in October.", "Is there a wedding in the family soon?"),
    ("I've been learning to play the cello for about two years.", "What musical instrument is she practising?"),
    ("Our golden retriever Max chewed through another sofa cushion.", "What kind of pet does she have?"),
    ("I quit my job at the bank and started freelancing as a designer.", "What does she do for a living these days?"),
    ("The doctor said my blood pressure is too high and I should cut salt.", "Any health problems mentioned?"),
    ("I get seasick on ferries, even on calm days.", "Is she comfortable travelling by boat?"),
    ("My flight to Tokyo leaves on the twelfth at six in the morning.", "When is her trip to Japan?"),
    ("I'm saving up to buy a house within three years.", "What is her long-term financial goal?"),
    ("Running a half marathon in under two hours was my big win this year.", "What athletic achievement is she proud of?"),
    ("I can't stand horror films, they give me nightmares for weeks.", "Which movie genre does she avoid?"),
    ("My grandmother taught me to bake sourdough bread.", "Who showed her how to make bread?"),
    ("I'm allergic to cats, my eyes swell up immediately.", "Can she be around felines?"),
    ("We're expecting our first baby in March.", "Is she pregnant?"),
    ("I drive an old blue Volvo that keeps breaking down.", "What car does she own?"),
    ("I prefer tea over coffee, especially green tea in the afternoon.", "What hot drink does she like?"),
    ("Spanish is my second language; I studied in Seville for a year.", "Which foreign language does she speak?"),
    ("My knee surgery is scheduled for next Thursday.", "Does she have an operation coming up?"),
    ("I volunteer at the animal shelter every Saturday morning.", "How does she spend her weekends helping out?"),
    ("Our team switched from Java to Kotlin for the mobile app.", "Which programming language does her team use now?"),
    ("I'm terrified of heights, I won't even climb a ladder.", "Does she have any phobias?"),
    ("My daughter just started kindergarten.", "How old are her children roughly?"),
    ("I'm vegetarian and have been for ten years.", "Does she eat meat?"),
    ("We spent our honeymoon hiking in Patagonia.", "Where did she go after the wedding?"),
    ("I was born in Nairobi but grew up in Toronto.", "Where is she originally from?"),
    ("My favourite author is Ursula Le Guin.", "Which writer does she admire most?"),
    ("I broke my wrist skiing last winter.", "Has she ever had an injury?"),
    ("My salary went up by fifteen percent after the review.", "Did she get a raise?"),
    ("I sleep badly and usually wake up at four a.m.", "Does she suffer from insomnia?"),
    ("We adopted two kittens from a rescue last week.", "Did her household get any new animals recently?"),
    ("I'm colour blind, red and green look the same to me.", "Does she have any problem with her vision?"),
    ("My brother lives in Melbourne and works as a nurse.", "What does her sibling do for work?"),
    ("I gave up smoking six months ago.", "Is she a smoker?"),
    ("I play chess online most evenings.", "What board game does she enjoy?"),
    ("My rent went up again, it's now half of my income.", "Is housing expensive for her?"),
    ("I'm studying for a master's degree in public health at night.", "Is she enrolled in any education?"),
    ("My partner Leo is a firefighter.", "What is her boyfriend's job?"),
    ("We grow tomatoes, basil and peppers on the balcony.", "Does she do any gardening?"),
    ("I'm nervous about speaking at the conference in Berlin.", "What upcoming event is she anxious about?"),
]

FILLER_OPENERS = ["Honestly,", "Well,", "So", "Anyway,", "By the way,", "Oh,", "Yeah,", "Hmm,", "Right,", "Okay,"]
FILLER_BODIES = [
    "that sounds like a good plan", "I hadn't thought about it that way", "let me check and get back to you",
    "thanks for the reminder", "could you summarise the last part again", "it was a long day at work",
    "the weather has been grey all week", "I'll read the article you sent later",
    "please format the report with bullet points", "can you make the summary shorter",
    "the meeting ran over by twenty minutes", "I need to finish the slides tonight",
    "the train was late again this morning", "let's pick this up tomorrow", "that makes sense to me",
    "can you write that as a table", "remind me what we said about the budget",
    "I'm not sure that's right", "good point, let's keep it", "I'll ask my manager about it",
    "the printer at the office is broken again", "could you translate this paragraph",
    "we should double-check the numbers", "I like the second option better",
    "what time zone is the call in", "the new laptop arrived today", "send me the link again please",
    "I watched a documentary about octopuses", "the coffee machine at work is finally fixed",
    "use a more formal tone in the email",
]


def dialogue():
    rnd = random.Random(3)
    turns = [f"{rnd.choice(FILLER_OPENERS)} {rnd.choice(FILLER_BODIES)}." for _ in range(260)]
    positions = sorted(rnd.sample(range(len(turns) + len(FACTS)), len(FACTS)))
    answers = {}
    for (fact, question), pos in zip(FACTS, positions):
        turns.insert(pos, fact)
    for fact, question in FACTS:
        answers[question] = fact
    return turns, answers


def main(embedder):
    turns, answers = dialogue()
    with tempfile.TemporaryDirectory() as root:
        reset_retriever()
        reset_embedvault()
        get_embedvault(root).embedding_client = RemoteEmbeddingClient(hashing=embedder == "hashing")
        store = LocalRecallbook(root)
        id_of = {}
        for t in turns:
            id_of[t] = store.add_memory(AGENT, t)
        found = {"keyword": 0, "hybrid": 0, "semantic": 0}
        for question, fact in answers.items():
            want = id_of[fact]
            for name, search in (("keyword", store.search_memory), ("hybrid", store.hybrid_search_memory),
                                 ("semantic", store.semantic_search_memory)):
                if want in [r["id"] for r in search(AGENT, question, top_k=10)]:
                    found[name] += 1
        n = len(answers)
        print(f"{embedder:<8} {len(turns)} turns, {n} questions: found@10 "
              + "   ".join(f"{k} {v / n:.0%}" for k, v in found.items()), flush=True)
    reset_retriever()
    reset_embedvault()


if __name__ == "__main__":
    for name in [a for a in sys.argv[1:] if a in ("model", "hashing")] or ["model", "hashing"]:
        main(name)
